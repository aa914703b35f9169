// The sign-in throttle's counts in a private redis-server: its waits follow
// the doubling delay of the throttle's policy, measured on Redis's clock; a
// success clears the account, a forgiven attempt stops counting, a refused
// one never counts; an unreachable Redis throws (and is logged once).
#include "server/sys/application/redis_login_throttle.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/private_redis.hpp"
#include "tests/support/slack.hpp"

#include <gtest/gtest.h>

#include <string>

using application::LoginThrottleSettings;
using namespace std::chrono_literals;
using namespace testsupport;

namespace {

ctx::RedisSettings at(unsigned short port) {
  ctx::RedisSettings s;
  s.Port = port;
  return s;
}

// Delays of hours: the few milliseconds a test takes cannot blur them.
const LoginThrottleSettings kHours{1h, 8h, 3, 1000};

// Redis's clock in milliseconds since the epoch.
long long redisNowMs(ctx::RedisLink& link) {
  const auto replies = link.Pipeline({{"TIME"}});
  const auto& t = *replies.front();
  return std::stoll(std::string(t.element[0]->str, t.element[0]->len)) * 1000 +
         std::stoll(std::string(t.element[1]->str, t.element[1]->len)) / 1000;
}

}  // namespace

/// An account that failed N times just now waits the policy's delay for N.
TEST(RedisLoginThrottle, WaitsFollowTheDoublingDelay) {
  LogCapture log;
  PrivateRedis redis;
  const auto throttle = application::NewRedisLoginThrottle(kHours, at(redis.Port()));
  ctx::RedisLink link(at(redis.Port()), "down: ", "up");
  for (const int failures : {3, 4, 5, 6, 7, 9}) {
    SCOPED_TRACE(failures);
    const auto account = "id " + std::to_string(failures);
    link.Pipeline({{"HSET", "korvane:sign-in:account:" + account, "f", std::to_string(failures), "t",
                    std::to_string(redisNowMs(link))}});
    const auto wait = throttle->Admit(account, "192.0.2.1");
    ASSERT_TRUE(wait.has_value());
    const auto delay = throttle->DelayAfter(failures, kHours.FreeFailures);
    EXPECT_LE(*wait, delay);
    EXPECT_GT(*wait, delay - Slackened(std::chrono::milliseconds(60s)));
  }
  // Below the free failures nothing waits.
  link.Pipeline({{"HSET", "korvane:sign-in:account:id 2", "f", "2", "t", std::to_string(redisNowMs(link))}});
  EXPECT_FALSE(throttle->Admit("id 2", "192.0.2.1").has_value());
  EXPECT_TRUE(throttle->Admit("id 2", "192.0.2.1").has_value());
}

/// Three free failures, then a wait; a success starts the account again, a
/// forgiven attempt takes one failure off, a refused one adds none.
TEST(RedisLoginThrottle, SuccessAndForgiveness) {
  LogCapture log;
  PrivateRedis redis;
  const auto throttle = application::NewRedisLoginThrottle(kHours, at(redis.Port()));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(throttle->Admit("id 1", "192.0.2.1").has_value()) << i;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(throttle->Admit("id 1", "192.0.2.1").has_value()) << i;
  throttle->Succeeded("id 1", "192.0.2.1");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(throttle->Admit("id 1", "192.0.2.1").has_value()) << i;

  for (int i = 0; i < 3; ++i) ASSERT_FALSE(throttle->Admit("id 2", "192.0.2.2").has_value()) << i;
  throttle->Forgive("id 2", "192.0.2.2");
  EXPECT_FALSE(throttle->Admit("id 2", "192.0.2.2").has_value());
  EXPECT_TRUE(throttle->Admit("id 2", "192.0.2.2").has_value());
}

/// Failures at many names from one address hold that address up.
TEST(RedisLoginThrottle, AddressCountsAcrossNames) {
  LogCapture log;
  PrivateRedis redis;
  const auto throttle = application::NewRedisLoginThrottle(LoginThrottleSettings{1h, 8h, 100, 4}, at(redis.Port()));
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(throttle->Admit("name " + std::to_string(i), "192.0.2.3").has_value()) << i;
  EXPECT_TRUE(throttle->Admit("id 7", "192.0.2.3").has_value());
  EXPECT_FALSE(throttle->Admit("id 7", "192.0.2.4").has_value());
}

/// Redis gone: every call throws, one line marks the outage; throttling
/// switched off asks nothing of Redis.
TEST(RedisLoginThrottle, UnreachableRedisThrows) {
  LogCapture log;
  const ClosedPort none;
  const auto throttle = application::NewRedisLoginThrottle(kHours, at(none.Port()));
  EXPECT_THROW(throttle->Admit("id 1", "192.0.2.1"), std::runtime_error);
  EXPECT_THROW(throttle->Succeeded("id 1", "192.0.2.1"), std::runtime_error);
  EXPECT_THROW(throttle->Forgive("id 1", "192.0.2.1"), std::runtime_error);
  const auto text = log.Text();
  const auto first = text.find("登录限速 redis 不可用");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("登录限速 redis 不可用", first + 1), std::string::npos) << text;

  const auto off = application::NewRedisLoginThrottle(LoginThrottleSettings{0ms, 8h, 3, 1000}, at(none.Port()));
  EXPECT_FALSE(off->Admit("id 1", "192.0.2.1").has_value());
}
