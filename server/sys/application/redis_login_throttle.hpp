#pragma once
// The sign-in throttle's counts in Redis, so that the limits hold for the
// sum of the attempts made at every console instance sharing that Redis.
//
// Each account and address is a hash (failures, time of the last admitted
// attempt in Redis's own clock) that Redis removes once it has been quiet
// for the throttle's quiet time. Admitting an attempt is one script: the
// waits of both keys are read and, when neither must wait, both are counted,
// with no other instance's attempt in between. When Redis cannot answer,
// every call throws: the sign-in answers a server error, it is never let
// through unthrottled.
#include "base/ctx/redis_link.hpp"
#include "server/sys/application/login_throttle.hpp"

#include <memory>

namespace application {

std::shared_ptr<LoginThrottle> NewRedisLoginThrottle(LoginThrottleSettings settings, ctx::RedisSettings redis);

}  // namespace application
