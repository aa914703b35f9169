#pragma once
// The permission codes of signed-in accounts kept in Redis, so that several
// console instances share sign-ins and a restart forgets none.
#include "base/ctx/permission_handler.hpp"
#include "base/ctx/redis_link.hpp"

#include <memory>

namespace ctx {

/// A registry whose entries live 30 minutes after their last use, like the
/// in-memory one. When Redis cannot be reached, HasCode answers false (coded
/// routes are refused) and SaveCodes throws; one log line marks the start and
/// one the end of each such episode.
std::unique_ptr<PermissionCodeRegistry> NewRedisPermissionCodeRegistry(RedisSettings settings);

}  // namespace ctx
