#pragma once
// Slowing down password guessing at sign-in.
//
// Failed sign-ins are counted per account and per client address, in process
// memory (MemoryLoginThrottle) or, for instances that share a Redis, in Redis
// (redis_login_throttle.hpp).
// After the free failures of a key, its next attempt is admitted only once a
// delay has passed since its last attempt: the base delay, doubled with each
// further failure, up to the maximum delay. A refused attempt is not counted,
// so a stranger guessing at an operator's name holds the operator up by at
// most the maximum delay. Counts are forgotten after a quiet while (twice the
// maximum delay, at least 15 minutes). In memory, accounts and addresses are
// kept in tables of their own, each holding at most half the key bound; a full table
// forgets its quiet keys, then those with the fewest failures (the longest
// quiet first), so that a flood of attempts from many addresses or at many
// names does not wipe out the count of an account that is being guessed at.
#include "base/cache/timed_cache.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace application {

struct LoginThrottleSettings {
  std::chrono::milliseconds BaseDelay{1000};   // server.login-delay-base-ms; 0 switches throttling off
  std::chrono::milliseconds MaxDelay{60000};   // server.login-delay-max-ms
  std::int64_t FreeFailures = 5;               // server.login-free-failures: per account
  std::int64_t FreeFailuresPerAddress = 50;    // server.login-free-failures-per-address
};

class LoginThrottle {
 public:
  explicit LoginThrottle(LoginThrottleSettings settings) : settings_(settings) {}
  virtual ~LoginThrottle() = default;
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  /// Admits one attempt of the account key from the client address and
  /// counts it as failed until Succeeded is called; or, when the account or
  /// the address must still wait, counts nothing and gives the time left.
  virtual std::optional<std::chrono::milliseconds> Admit(std::string_view account, std::string_view address) = 0;
  /// The admitted attempt succeeded: the account's count starts again from 0
  /// and the attempt no longer counts against the address.
  virtual void Succeeded(std::string_view account, std::string_view address) = 0;
  /// The admitted attempt no longer counts, neither against the account nor
  /// against the address, while the account's earlier failures stay: a right
  /// password whose second step is still to come.
  virtual void Forgive(std::string_view account, std::string_view address) = 0;

  /// The delay before the next attempt of a key that has failed `failures`
  /// times, `free` of them without any delay.
  std::chrono::milliseconds DelayAfter(std::int64_t failures, std::int64_t free) const;

 protected:
  /// A key quiet for longer than this has its count forgotten.
  std::chrono::milliseconds Quiet() const;
  bool Off() const { return settings_.BaseDelay.count() <= 0; }

  const LoginThrottleSettings settings_;
};

/// The counts in this process's memory.
class MemoryLoginThrottle final : public LoginThrottle {
 public:
  explicit MemoryLoginThrottle(LoginThrottleSettings settings, cache::Clock clock = cache::SystemNow,
                               std::size_t maxKeys = 100000);

  std::optional<std::chrono::milliseconds> Admit(std::string_view account, std::string_view address) override;
  void Succeeded(std::string_view account, std::string_view address) override;
  void Forgive(std::string_view account, std::string_view address) override;

 private:
  struct Entry {
    std::int64_t Failures = 0;
    std::int64_t LastNanos = 0;  // the last admitted attempt
  };
  using Table = std::map<std::string, Entry, std::less<>>;
  std::int64_t quietNanos() const { return Quiet().count() * 1'000'000; }
  std::int64_t waitNanos(const Table& table, std::string_view key, std::int64_t free, std::int64_t now) const;
  void count(Table& table, std::string_view key, std::int64_t now);
  void makeRoom(Table& table, std::int64_t now);
  static void uncount(Table& table, std::string_view key);

  const cache::Clock clock_;
  const std::size_t maxKeysPerTable_;
  std::mutex mu_;
  Table accounts_;
  Table addresses_;
};

/// The process-wide throttle of the sign-in routes, made at start-up.
extern std::shared_ptr<LoginThrottle> SignInThrottle;

}  // namespace application
