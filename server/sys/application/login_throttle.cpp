/*
 * Decides whether a sign-in attempt may go ahead, from failure counts held per account and per
 * address. Admit takes the longer of the two waits and, if there is none, counts the attempt as
 * failed in advance; Succeeded or Forgive takes that back later. One mutex guards both tables, and
 * the private helpers expect it to be held.
 */
#include "server/sys/application/login_throttle.hpp"

#include <algorithm>

namespace application {

std::shared_ptr<LoginThrottle> SignInThrottle;

namespace {

constexpr std::int64_t kNanosPerMilli = 1'000'000;

}  // namespace

// The bound is split between the two tables and is at least 1 each; with 0, makeRoom would go on
// erasing from an empty table.
MemoryLoginThrottle::MemoryLoginThrottle(LoginThrottleSettings settings, cache::Clock clock, std::size_t maxKeys)
    : LoginThrottle(settings), clock_(std::move(clock)), maxKeysPerTable_(std::max<std::size_t>(maxKeys / 2, 1)) {}

std::chrono::milliseconds LoginThrottle::DelayAfter(std::int64_t failures, std::int64_t free) const {
  const auto base = settings_.BaseDelay.count();
  if (base <= 0 || failures < std::max<std::int64_t>(free, 0)) return std::chrono::milliseconds(0);
  const auto cap = std::max(settings_.MaxDelay.count(), base);
  std::int64_t delay = base;
  // With the defaults and 5 free failures, 4 failures give no delay, 5 give 1000 ms, 6 give 2000
  // ms, and 11 reach 64000 ms, cut to 60000. Stopping at the cap keeps a large count from doubling
  // on.
  for (std::int64_t n = std::max<std::int64_t>(free, 0); n < failures && delay < cap; ++n) delay *= 2;
  return std::chrono::milliseconds(std::min(delay, cap));
}

std::chrono::milliseconds LoginThrottle::Quiet() const {
  // The default maximum of 60000 ms doubles to only 120000, so the 15 minutes (900000 ms) apply.
  return std::chrono::milliseconds(std::max<std::int64_t>(2 * settings_.MaxDelay.count(), 15 * 60 * 1000));
}

std::int64_t MemoryLoginThrottle::waitNanos(const Table& table, std::string_view key, std::int64_t free,
                                     std::int64_t now) const {
  const auto it = table.find(key);
  if (it == table.end() || now - it->second.LastNanos > quietNanos()) return 0;
  const auto due = it->second.LastNanos + DelayAfter(it->second.Failures, free).count() * kNanosPerMilli;
  return std::max<std::int64_t>(due - now, 0);
}

void MemoryLoginThrottle::count(Table& table, std::string_view key, std::int64_t now) {
  auto it = table.find(key);
  if (it == table.end()) {
    // Runs before the insertion and only for a new key, so a known key never pushes another out.
    makeRoom(table, now);
    it = table.emplace(std::string(key), Entry{}).first;
  }
  auto& e = it->second;
  if (now - e.LastNanos > quietNanos()) e.Failures = 0;
  ++e.Failures;
  e.LastNanos = now;
}

void MemoryLoginThrottle::makeRoom(Table& table, std::int64_t now) {
  if (table.size() < maxKeysPerTable_) return;
  const auto quiet = quietNanos();
  std::erase_if(table, [&](const auto& kv) { return now - kv.second.LastNanos > quiet; });
  while (table.size() >= maxKeysPerTable_) {
    // Still full of fresh keys: the one with the fewest failures goes, of
    // those the one quiet for the longest.
    table.erase(std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
      return a.second.Failures != b.second.Failures ? a.second.Failures < b.second.Failures
                                                    : a.second.LastNanos < b.second.LastNanos;
    }));
  }
}

std::optional<std::chrono::milliseconds> MemoryLoginThrottle::Admit(std::string_view account, std::string_view address) {
  if (Off()) return std::nullopt;
  const auto now = clock_();
  std::lock_guard lock(mu_);
  // Both waits are worked out before either key is counted, so a refusal leaves both counts as
  // they were.
  const auto wait = std::max(waitNanos(accounts_, account, settings_.FreeFailures, now),
                             waitNanos(addresses_, address, settings_.FreeFailuresPerAddress, now));
  // Rounded up, so that a single nanosecond left is reported as 1 ms and not as 0.
  if (wait > 0) return std::chrono::milliseconds((wait + kNanosPerMilli - 1) / kNanosPerMilli);
  // Counted under the same lock as the check, so that parallel attempts cannot all pass on the
  // same old count.
  count(accounts_, account, now);
  count(addresses_, address, now);
  return std::nullopt;
}

void MemoryLoginThrottle::uncount(Table& table, std::string_view key) {
  // LastNanos stays as it is, so the remaining failures keep their delay from the last admitted
  // attempt.
  if (const auto it = table.find(key); it != table.end() && --it->second.Failures <= 0) table.erase(it);
}

void MemoryLoginThrottle::Succeeded(std::string_view account, std::string_view address) {
  if (Off()) return;
  std::lock_guard lock(mu_);
  if (const auto it = accounts_.find(account); it != accounts_.end()) accounts_.erase(it);
  uncount(addresses_, address);
}

void MemoryLoginThrottle::Forgive(std::string_view account, std::string_view address) {
  if (Off()) return;
  std::lock_guard lock(mu_);
  uncount(accounts_, account);
  uncount(addresses_, address);
}

}  // namespace application
