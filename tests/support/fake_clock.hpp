#pragma once
// A clock tests step by hand, for code that takes a nanosecond clock function.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace testsupport {

class FakeClock {
 public:
  explicit FakeClock(std::int64_t startNanos = 1'700'000'000'000'000'000) : now_(std::make_shared<std::atomic<std::int64_t>>(startNanos)) {}

  /// The clock function; it shares this clock's time and may outlive it.
  std::function<std::int64_t()> Fn() const {
    return [t = now_] { return t->load(); };
  }
  std::int64_t Now() const { return now_->load(); }
  void Advance(std::chrono::nanoseconds d) { now_->fetch_add(d.count()); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> now_;
};

}  // namespace testsupport
