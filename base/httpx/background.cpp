/*
 * Posts work to the pool while running_ holds its cut under an id. Whichever comes first, ended or
 * Cut, removes the entry, so a cut runs only for work that had not ended by then.
 */
#include "base/httpx/background.hpp"

#include <utility>
#include <vector>

namespace httpx {

void BackgroundWork::Run(WorkPool& pool, std::function<void(std::stop_token)> work, std::function<void()> cut) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++next_;
    // Registered before the post, so that ended finds the entry however soon the work finishes.
    running_.emplace(id, std::move(cut));
  }
  pool.Post([this, id, work = std::move(work), token = stop_.get_token()] {
    work(token);
    ended(id);
  });
}

void BackgroundWork::ended(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    running_.erase(id);
  }
  cv_.notify_all();
}

void BackgroundWork::Cut(std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(mu_);
    if (running_.empty()) return;
  }
  stop_.request_stop();
  std::vector<std::function<void()>> cuts;
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [this] { return running_.empty(); });
    for (auto& [id, cut] : running_)
      if (cut) cuts.push_back(std::move(cut));
    running_.clear();
  }
  // Called without mu_, which ended also takes.
  for (auto& cut : cuts) cut();
}

}  // namespace httpx
