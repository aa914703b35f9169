#pragma once
// The Redis that server.permission-store asks the instances to share.
#include "base/ctx/redis_link.hpp"

#include <optional>

namespace config { struct Config; }

namespace initialize {

/// The Redis of the configuration when server.permission-store is redis;
/// nothing for the in-memory store (the default). Throws
/// std::invalid_argument for another store or a missing redis section.
std::optional<ctx::RedisSettings> SharedStore(const config::Config& cfg);

}  // namespace initialize
