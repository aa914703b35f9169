/*
 * Checks the configured store's name and turns the redis section into connection settings.
 */
#include "server/initialize/shared_store.hpp"

#include "base/config/config.hpp"

#include <stdexcept>

namespace initialize {

std::optional<ctx::RedisSettings> SharedStore(const config::Config& cfg) {
  const auto& store = cfg.Server->PermissionStore;
  if (store.empty() || store == "memory") return std::nullopt;
  // The comparison is exact, so "Redis" is refused too.
  if (store != "redis") throw std::invalid_argument("server.permission-store 未知: " + store + " (可选 memory, redis)");
  if (!cfg.Redis) throw std::invalid_argument("server.permission-store 为 redis, 但缺少 redis 配置");
  ctx::RedisSettings settings;
  // An empty host or port 0 keeps the default of RedisSettings; password and database number are
  // taken as given.
  if (!cfg.Redis->Host.empty()) settings.Host = cfg.Redis->Host;
  if (cfg.Redis->Port != 0) settings.Port = static_cast<int>(cfg.Redis->Port);
  settings.Password = cfg.Redis->Password;
  settings.Db = static_cast<int>(cfg.Redis->Db);
  return settings;
}

}  // namespace initialize
