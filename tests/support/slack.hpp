#pragma once
// Whether the tests run in a sanitizer build, and the factor by which they
// stretch their bounds on waiting there.
#include <chrono>

namespace testsupport {

/// True in an ASan or TSan build.
constexpr bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

/// 1 in a plain build; 5 under AddressSanitizer or ThreadSanitizer, whose
/// instrumented code runs several times slower, and more so on a loaded
/// two-core machine. Every bound on how long something may take is written
/// for a loaded plain build and multiplied by this.
constexpr int Slack() { return SanitizerBuild() ? 5 : 1; }

/// A bound on waiting, stretched by Slack().
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> Slackened(std::chrono::duration<Rep, Period> bound) {
  return bound * Slack();
}

}  // namespace testsupport
