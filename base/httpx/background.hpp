#pragma once
// Work that goes on after a request's answer (HttpCtx::RunInBackground),
// known to the listener so that a stop whose grace ran out can cut it.
#include "base/httpx/work_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>

namespace httpx {

class BackgroundWork {
 public:
  /// Runs work(token) on the pool. cut is for work that a stop leaves
  /// unfinished (see Cut); either may be empty, neither may throw.
  void Run(WorkPool& pool, std::function<void(std::stop_token)> work, std::function<void()> cut);
  /// Requests stop on the token of all work, waits up to wait for the work
  /// still running to end, then calls the cut of each that has not. Nothing
  /// to wait for when no work runs.
  void Cut(std::chrono::milliseconds wait);

 private:
  void ended(std::uint64_t id);

  std::mutex mu_;
  std::condition_variable cv_;
  std::stop_source stop_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> running_;  // id -> cut
};

}  // namespace httpx
