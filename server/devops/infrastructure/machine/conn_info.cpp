/*
 * Formats a machine's name and address, leaving its credentials out.
 */
#include "server/devops/infrastructure/machine/conn_info.hpp"

#include <fmt/format.h>

namespace machine {

std::string Describe(const ConnInfo& info) {
  return fmt::format("{} ({}:{})", info.Name, info.Ip, info.Port);
}

}  // namespace machine
