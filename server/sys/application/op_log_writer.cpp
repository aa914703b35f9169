/*
 * Moves operation records from request threads into the database through a bounded queue. Push
 * only appends under the mutex and wakes the thread, whose loop takes a batch, releases the mutex,
 * stores the batch and sweeps expired entries when that is due. Stop sets a deadline, wakes the
 * thread and joins it. Database errors are logged in store and sweep and do not end the loop.
 */
#include "server/sys/application/op_log_writer.hpp"

#include "base/global/global.hpp"
#include "base/logger/logger.hpp"
#include "server/sys/domain/entity/op_log.hpp"
#include "server/sys/domain/repository/op_log.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace application {

std::shared_ptr<OpLogWriter> OpLogStore;

namespace {

// Entries stored by one statement at most.
constexpr std::size_t kBatch = 200;
// Expired entries deleted by one statement at most, so that a first sweep of
// a large table does not hold its locks for long.
constexpr std::uint64_t kSweepChunk = 5000;
constexpr auto kSweepEvery = std::chrono::hours(24);

// Moves the strings out of the record, which must not be read afterwards.
entity::OpLog entryOf(ctx::OperationRecord&& r) {
  entity::OpLog e;
  e.CreateTime = r.Time;
  e.AccountId = r.AccountId;
  e.AccountName = std::move(r.AccountName);
  e.ClientAddr = std::move(r.ClientAddr);
  e.Method = std::move(r.Method);
  e.Route = std::move(r.Route);
  e.Description = std::move(r.Description);
  e.Params = std::move(r.Params);
  e.ResultCode = r.ResultCode;
  e.ResultMsg = std::move(r.ResultMsg);
  e.DurationMs = r.DurationMs;
  return e;
}

}  // namespace

OpLogWriter::OpLogWriter(std::shared_ptr<repository::OpLog> repo, OpLogWriterSettings settings)
    : repo_(std::move(repo)), settings_(settings) {
  // With a capacity of 0, Push would find the queue full each time and drop every entry.
  if (settings_.Capacity == 0) settings_.Capacity = 1;
}

// The thread has to be joined before its member is destroyed, as destroying a joinable std::thread
// ends the program. After an earlier Stop this does nothing.
OpLogWriter::~OpLogWriter() { Stop(std::chrono::milliseconds(0)); }

void OpLogWriter::Start() {
  std::lock_guard lock(mu_);
  // A second Start changes nothing, and after Stop no new thread is made.
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
}

void OpLogWriter::Push(ctx::OperationRecord record) {
  {
    std::lock_guard lock(mu_);
    // Entries that arrive after Stop count as dropped too.
    if (queue_.size() >= settings_.Capacity || stopping_) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(record));
  }
  cv_.notify_one();
}

void OpLogWriter::Stop(std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    deadline_ = std::chrono::steady_clock::now() + wait;
  }
  cv_.notify_one();
  // Joined with the mutex released, because run needs it to reach its end.
  if (thread_.joinable()) thread_.join();
}

void OpLogWriter::run() {
  // Due at once, so the first pass does not wait and sweeps at start.
  auto nextSweep = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait_until(lock, nextSweep, [&] { return stopping_ || !queue_.empty() || dropped_ > 0; });
    // The deadline is looked at only between batches: a statement already running is finished, so
    // Stop can take longer than its wait.
    if (stopping_ && (queue_.empty() || std::chrono::steady_clock::now() >= deadline_)) break;
    std::deque<ctx::OperationRecord> batch;
    while (!queue_.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    const auto dropped = std::exchange(dropped_, 0);
    // Released during the database work, so that Push does not wait for it.
    lock.unlock();
    if (dropped > 0)
      global::Log->Warn("操作日志队列已满, " + std::to_string(dropped) + " 条操作日志未写入数据库");
    store(batch);
    if (std::chrono::steady_clock::now() >= nextSweep && !stopping_) {
      sweep();
      nextSweep = std::chrono::steady_clock::now() + kSweepEvery;
    }
    lock.lock();
  }
  if (!queue_.empty() || dropped_ > 0)
    global::Log->Warn("停止时 " + std::to_string(queue_.size() + dropped_) + " 条操作日志未写入数据库");
}

void OpLogWriter::store(std::deque<ctx::OperationRecord>& batch) {
  if (batch.empty()) return;
  std::vector<entity::OpLog> entries;
  entries.reserve(batch.size());
  for (auto& r : batch) entries.push_back(entryOf(std::move(r)));
  try {
    // A failed batch is logged and lost, not queued again.
    repo_->InsertAll(entries);
  } catch (const std::exception& e) {
    global::Log->Error("写入操作日志失败, " + std::to_string(entries.size()) + " 条未写入: " + e.what());
  }
}

void OpLogWriter::sweep() {
  if (settings_.RetentionDays <= 0) return;
  const auto before = std::chrono::system_clock::now() - std::chrono::hours(24) * settings_.RetentionDays;
  try {
    std::uint64_t removed = 0;
    for (;;) {
      const auto n = repo_->DeleteBefore(before, kSweepChunk);
      removed += n;
      // A short chunk means nothing is left: 12000 expired entries go as 5000, 5000 and 2000.
      if (n < kSweepChunk) break;
    }
    if (removed > 0) global::Log->Info("删除了 " + std::to_string(removed) + " 条过期的操作日志");
  } catch (const std::exception& e) {
    global::Log->Error(std::string("删除过期的操作日志失败: ") + e.what());
  }
}

}  // namespace application
