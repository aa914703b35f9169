#pragma once
// Stores operation-log entries beside the log lines, without ever slowing a
// request: entries wait in a bounded queue that one thread empties into the
// database in batches. When the queue is full a new entry is dropped and
// counted, and the count goes to the program log. The same thread deletes
// entries past their retention, once at start and then daily.
#include "base/ctx/operation_record.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace repository { class OpLog; }

namespace application {

struct OpLogWriterSettings {
  std::size_t Capacity = 10000;  // server.oplog-queue-size: entries waiting at most
  std::int64_t RetentionDays = 180;  // server.oplog-retention-days; 0 keeps everything
};

class OpLogWriter {
 public:
  OpLogWriter(std::shared_ptr<repository::OpLog> repo, OpLogWriterSettings settings);
  ~OpLogWriter();
  OpLogWriter(const OpLogWriter&) = delete;
  OpLogWriter& operator=(const OpLogWriter&) = delete;

  /// Starts the storing thread (the database must be open).
  void Start();
  /// Queues the entry, or drops and counts it when the queue is full.
  void Push(ctx::OperationRecord record);
  /// Stores what is queued (waiting at most `wait`), then ends the thread.
  void Stop(std::chrono::milliseconds wait);

 private:
  void run();
  void store(std::deque<ctx::OperationRecord>& batch);
  void sweep();

  std::shared_ptr<repository::OpLog> repo_;
  OpLogWriterSettings settings_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ctx::OperationRecord> queue_;
  std::uint64_t dropped_ = 0;  // since the last report
  bool stopping_ = false;
  std::chrono::steady_clock::time_point deadline_;  // of the stop's flush
  std::thread thread_;
};

/// The process-wide writer, made at start-up.
extern std::shared_ptr<OpLogWriter> OpLogStore;

}  // namespace application
