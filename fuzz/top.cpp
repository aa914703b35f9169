// The status view's reading of `top` output: any text a machine prints either
// reads or fails with an error.
#include "server/devops/infrastructure/machine/status.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)machine::ParseTop(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
  }
  return 0;
}
