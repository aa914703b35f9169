/*
 * Keeps the sign-in failure counts in Redis, so that instances sharing it also share the delays.
 * Each key is a hash with the count and the time of the last admitted attempt. Redis runs a script
 * as one step, so checking and counting cannot interleave with another instance's attempt, and the
 * time comes from the Redis server, not from the instances' own clocks. Expiry, renewed with each
 * admitted attempt, does the forgetting.
 */
#include "server/sys/application/redis_login_throttle.hpp"

#include <algorithm>
#include <string>

namespace application {

namespace {

// The differing prefixes keep an account whose name looks like an address apart from that address.
std::string accountKey(std::string_view account) { return "korvane:sign-in:account:" + std::string(account); }
std::string addressKey(std::string_view address) { return "korvane:sign-in:address:" + std::string(address); }

// KEYS: the account's and the address's hash. ARGV: base delay, delay cap,
// free failures of the account, of the address, quiet time (all in ms).
// Answers the wait in ms, 0 when the attempt was admitted and counted.
constexpr const char* kAdmit = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local base, cap = tonumber(ARGV[1]), tonumber(ARGV[2])
local function delay(failures, free)
  if failures < free then return 0 end
  local d, n = base, free
  while n < failures and d < cap do d = d * 2; n = n + 1 end
  return math.min(d, cap)
end
local function wait(key, free)
  local held = redis.call('HMGET', key, 'f', 't')
  if not held[1] then return 0 end
  return math.max(tonumber(held[2]) + delay(tonumber(held[1]), free) - now, 0)
end
local w = math.max(wait(KEYS[1], tonumber(ARGV[3])), wait(KEYS[2], tonumber(ARGV[4])))
if w > 0 then return w end
for _, key in ipairs(KEYS) do
  redis.call('HINCRBY', key, 'f', 1)
  redis.call('HSET', key, 't', now)
  redis.call('PEXPIRE', key, ARGV[5])
end
return 0
)lua";

// Takes one failure off each key that is there; a key left without any goes.
constexpr const char* kUncount = R"lua(
for _, key in ipairs(KEYS) do
  if redis.call('EXISTS', key) == 1 and redis.call('HINCRBY', key, 'f', -1) <= 0 then redis.call('DEL', key) end
end
return 0
)lua";

class RedisLoginThrottle final : public LoginThrottle {
 public:
  RedisLoginThrottle(LoginThrottleSettings settings, ctx::RedisSettings redis)
      : LoginThrottle(settings),
        link_(std::move(redis), "登录限速 redis 不可用, 登录将答复服务器错误: ", "登录限速 redis 已恢复") {}

  std::optional<std::chrono::milliseconds> Admit(std::string_view account, std::string_view address) override {
    if (Off()) return std::nullopt;
    // A maximum below the base is raised to the base, as DelayAfter does, so the script needs no
    // such rule.
    const auto cap = std::max(settings_.MaxDelay.count(), settings_.BaseDelay.count());
    // The "2" tells EVAL that the next two arguments are KEYS; the rest become ARGV in the order
    // the script reads them. Negative free counts are sent as 0, so that the doubling starts from
    // the first failure.
    const auto replies = link_.Pipeline({{"EVAL", kAdmit, "2", accountKey(account), addressKey(address),
                                          std::to_string(settings_.BaseDelay.count()), std::to_string(cap),
                                          std::to_string(std::max<std::int64_t>(settings_.FreeFailures, 0)),
                                          std::to_string(std::max<std::int64_t>(settings_.FreeFailuresPerAddress, 0)),
                                          std::to_string(Quiet().count())}});
    // One command was sent, so the first reply is the script's answer: already whole milliseconds,
    // with 0 for admitted.
    const auto wait = replies.front()->integer;
    if (wait > 0) return std::chrono::milliseconds(wait);
    return std::nullopt;
  }

  void Succeeded(std::string_view account, std::string_view address) override {
    if (Off()) return;
    // The account's count goes entirely, but the address loses only this attempt, so one good
    // sign-in does not clear the failures of other accounts from there.
    link_.Pipeline({{"DEL", accountKey(account)}, {"EVAL", kUncount, "1", addressKey(address)}});
  }

  void Forgive(std::string_view account, std::string_view address) override {
    if (Off()) return;
    // Both keys lose a single failure. The stored time and the expiry stay, so earlier failures
    // keep their delay.
    link_.Pipeline({{"EVAL", kUncount, "2", accountKey(account), addressKey(address)}});
  }

 private:
  ctx::RedisLink link_;
};

}  // namespace

std::shared_ptr<LoginThrottle> NewRedisLoginThrottle(LoginThrottleSettings settings, ctx::RedisSettings redis) {
  return std::make_shared<RedisLoginThrottle>(settings, std::move(redis));
}

}  // namespace application
