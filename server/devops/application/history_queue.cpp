#include "server/devops/application/history_queue.hpp"

#include "base/global/global.hpp"
#include "base/logger/logger.hpp"
#include "server/devops/domain/repository/db_query.hpp"

#include <string>

namespace application {

namespace {

void logFailure(const std::string& cause) noexcept {
  try {
    if (global::Log) global::Log->Error("保存查询历史失败: " + cause);
  } catch (...) {
    // Nowhere left to tell.
  }
}

}  // namespace

HistoryQueue::HistoryQueue(std::shared_ptr<repository::DbQuery> repo, std::size_t keep, std::size_t maxPending)
    : repo_(std::move(repo)), keep_(keep), maxPending_(maxPending) {}

void HistoryQueue::Add(entity::DbQueryHistory entry) {
  {
    const std::lock_guard lock(mu_);
    if (pending_.size() < maxPending_) {
      pending_.push_back(std::move(entry));
      return;
    }
  }
  logFailure("too many entries wait to be written");
}

void HistoryQueue::WriteIfIdle() noexcept {
  for (;;) {
    {
      const std::unique_lock writing(writing_, std::try_to_lock);
      // The call that holds it writes what is queued now, or comes back here.
      if (!writing.owns_lock()) return;
      drain();
    }
    // An entry queued while the lock was released again has its writer here.
    const std::lock_guard lock(mu_);
    if (pending_.empty()) return;
  }
}

void HistoryQueue::Write() noexcept {
  const std::lock_guard writing(writing_);
  drain();
}

void HistoryQueue::drain() noexcept {
  for (;;) {
    std::deque<entity::DbQueryHistory> batch;
    {
      const std::lock_guard lock(mu_);
      batch.swap(pending_);
    }
    if (batch.empty()) return;
    for (auto& entry : batch) {
      try {
        repo_->AddHistory(entry, keep_);
      } catch (const std::exception& e) {
        logFailure(e.what());
      } catch (...) {
        logFailure("unknown error");
      }
    }
  }
}

}  // namespace application
