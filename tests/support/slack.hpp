#pragma once
// The factor by which tests stretch their bounds on waiting in sanitizer
// builds.
#include <chrono>

namespace testsupport {

/// 1 in a plain build; 5 under AddressSanitizer or ThreadSanitizer, whose
/// instrumented code runs several times slower, and more so on a loaded
/// two-core machine. Every bound on how long something may take is written
/// for a loaded plain build and multiplied by this.
constexpr int Slack() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 5;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return 5;
#else
  return 1;
#endif
#else
  return 1;
#endif
}

/// A bound on waiting, stretched by Slack().
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> Slackened(std::chrono::duration<Rep, Period> bound) {
  return bound * Slack();
}

}  // namespace testsupport
