#include "server/sys/application/login_throttle.hpp"

#include <algorithm>

namespace application {

std::shared_ptr<LoginThrottle> SignInThrottle;

namespace {

constexpr std::int64_t kNanosPerMilli = 1'000'000;

std::string accountKey(std::string_view account) { return "account " + std::string(account); }
std::string addressKey(std::string_view address) { return "address " + std::string(address); }

}  // namespace

LoginThrottle::LoginThrottle(LoginThrottleSettings settings, cache::Clock clock, std::size_t maxKeys)
    : settings_(settings), clock_(std::move(clock)), maxKeys_(std::max<std::size_t>(maxKeys, 1)) {}

std::chrono::milliseconds LoginThrottle::DelayAfter(std::int64_t failures, std::int64_t free) const {
  const auto base = settings_.BaseDelay.count();
  if (base <= 0 || failures < std::max<std::int64_t>(free, 0)) return std::chrono::milliseconds(0);
  const auto cap = std::max(settings_.MaxDelay.count(), base);
  std::int64_t delay = base;
  for (std::int64_t n = std::max<std::int64_t>(free, 0); n < failures && delay < cap; ++n) delay *= 2;
  return std::chrono::milliseconds(std::min(delay, cap));
}

std::int64_t LoginThrottle::quietNanos() const {
  return std::max<std::int64_t>(2 * settings_.MaxDelay.count(), 15 * 60 * 1000) * kNanosPerMilli;
}

std::int64_t LoginThrottle::waitNanos(const std::string& key, std::int64_t free, std::int64_t now) const {
  const auto it = entries_.find(key);
  if (it == entries_.end() || now - it->second.LastNanos > quietNanos()) return 0;
  const auto due = it->second.LastNanos + DelayAfter(it->second.Failures, free).count() * kNanosPerMilli;
  return std::max<std::int64_t>(due - now, 0);
}

void LoginThrottle::count(const std::string& key, std::int64_t now) {
  auto& e = entries_[key];
  if (now - e.LastNanos > quietNanos()) e.Failures = 0;
  ++e.Failures;
  e.LastNanos = now;
}

void LoginThrottle::forget(std::int64_t now) {
  const auto quiet = quietNanos();
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.LastNanos > quiet; });
  while (entries_.size() >= maxKeys_) {
    // Still full of fresh keys: the one quiet for the longest goes.
    entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.LastNanos < b.second.LastNanos;
    }));
  }
}

std::optional<std::chrono::milliseconds> LoginThrottle::Admit(std::string_view account, std::string_view address) {
  if (settings_.BaseDelay.count() <= 0) return std::nullopt;
  const auto now = clock_();
  const auto aKey = accountKey(account);
  const auto ipKey = addressKey(address);
  std::lock_guard lock(mu_);
  const auto wait =
      std::max(waitNanos(aKey, settings_.FreeFailures, now), waitNanos(ipKey, settings_.FreeFailuresPerAddress, now));
  if (wait > 0) return std::chrono::milliseconds((wait + kNanosPerMilli - 1) / kNanosPerMilli);
  if (entries_.size() + 2 > maxKeys_) forget(now);
  count(aKey, now);
  count(ipKey, now);
  return std::nullopt;
}

void LoginThrottle::Succeeded(std::string_view account, std::string_view address) {
  if (settings_.BaseDelay.count() <= 0) return;
  std::lock_guard lock(mu_);
  entries_.erase(accountKey(account));
  if (const auto it = entries_.find(addressKey(address)); it != entries_.end() && --it->second.Failures <= 0) {
    entries_.erase(it);
  }
}

std::string ClientAddress(std::string_view remote) {
  const auto colon = remote.rfind(':');
  return std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}

}  // namespace application
