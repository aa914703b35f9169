#pragma once
// The threads that run business functions and other blocking work (reading
// the pieces of a streamed answer). The pool keeps a core of threads and
// grows by one whenever work arrives while every thread is busy, up to a high
// cap; threads above the core end after a minute without work. So a handler
// that waits an hour on a remote machine holds one thread of its own and
// never the capacity that short requests need.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace httpx {

class WorkPool {
 public:
  WorkPool(std::size_t core, std::size_t max, std::chrono::milliseconds idleEnd = std::chrono::minutes(1));
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  /// Queues fn; it runs on a pool thread. fn must not throw (a throw is
  /// logged and swallowed so that the thread survives).
  void Post(std::function<void()> fn);
  /// Tasks queued or running.
  std::size_t Pending() const;
  std::size_t Threads() const;
  /// Threads running a task now.
  std::size_t Running() const;
  /// Waits up to timeout until no task is queued or running; true if so.
  bool WaitIdle(std::chrono::milliseconds timeout);
  /// Stops taking work, and waits for the threads (when every task ended)
  /// or leaves the still-busy ones to end by themselves.
  void Stop(bool waitForBusy);

 private:
  struct State;
  void Spawn(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<State> state_;
};

}  // namespace httpx
