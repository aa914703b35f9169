#pragma once
// The rate a request body must keep up, measured over each read-timeout
// window: a body that trickles below it over a whole window is cut, so that
// slow clients cannot hold connections for ever. Time the server itself
// spends on the body (a disk, a remote machine) does not count against it.
#include <chrono>
#include <cstdint>

namespace httpx::detail {

class BodyRate {
 public:
  using Clock = std::chrono::steady_clock;

  /// The body begins: the first window opens now.
  void Start() {
    windowStart_ = Clock::now();
    windowBytes_ = 0;
  }
  /// Time spent by the server, not by the client.
  void Exclude(Clock::duration spent) { windowStart_ += spent; }
  /// n more bytes came; false when the window that ended with them stayed
  /// below minRate bytes a second.
  bool Took(std::uint64_t n, Clock::duration window, std::uint64_t minRate) {
    windowBytes_ += n;
    const auto now = Clock::now();
    const auto elapsed = now - windowStart_;
    if (elapsed < window) return true;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (static_cast<double>(windowBytes_) < static_cast<double>(minRate) * seconds) return false;
    windowStart_ = now;
    windowBytes_ = 0;
    return true;
  }

 private:
  Clock::time_point windowStart_;
  std::uint64_t windowBytes_ = 0;
};

}  // namespace httpx::detail
