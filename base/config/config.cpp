#include "base/config/config.hpp"

#include <fmt/format.h>

namespace config {

std::string App::GetAppInfo() const { return fmt::format("[{}:{}]", Name, Version); }

std::string Server::GetPort() const { return fmt::format(":{}", Port); }

std::string Mysql::Dsn() const { return Username + ":" + Password + "@tcp(" + Host + ")/" + DbName + "?" + Config; }

}  // namespace config
