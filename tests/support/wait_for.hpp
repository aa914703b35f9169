#pragma once
// Polls a condition that another thread or process makes true.
#include "tests/support/slack.hpp"

#include <chrono>
#include <thread>

namespace testsupport {

/// True as soon as `cond()` holds; false if it still does not after `limit`
/// (a generous bound for a broken build, not a speed requirement), stretched
/// by Slack() in sanitizer builds.
template <class F>
bool WaitFor(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + Slackened(limit);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testsupport
