/*
 * Derives display, address and path strings from the loaded configuration, without checking the
 * fields.
 */
#include "base/config/config.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace config {

std::string App::GetAppInfo() const { return fmt::format("[{}:{}]", Name, Version); }

std::string Server::GetPort() const { return fmt::format(":{}", Port); }

std::string Mysql::Dsn() const { return Username + ":" + Password + "@tcp(" + Host + ")/" + DbName + "?" + Config; }

std::string CmdConfigParam::BesideConfigFile(const std::string& name) const {
  // Purely lexical: beside /etc/app/a.yml, "../k" gives "/etc/k" whether or not it exists.
  return (std::filesystem::path(ConfigFilePath).parent_path() / name).lexically_normal().string();
}

}  // namespace config
