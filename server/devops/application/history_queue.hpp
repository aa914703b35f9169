#pragma once
// The console statements that answered, kept in order until they are written
// to their accounts' histories, so that an answer does not wait for the
// server's own database.
#include "server/devops/domain/entity/db_query_history.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace repository {
class DbQuery;
}

namespace application {

class HistoryQueue {
 public:
  /// keep: entries kept per account and database; at most maxPending wait to be written.
  HistoryQueue(std::shared_ptr<repository::DbQuery> repo, std::size_t keep, std::size_t maxPending);

  /// Queues an entry; one beyond maxPending is dropped (and logged).
  void Add(entity::DbQueryHistory entry);
  /// Writes the queued entries in order, unless another call is writing
  /// them, which then writes these too. A failed write is logged. Never throws.
  void WriteIfIdle() noexcept;
  /// Writes the queued entries in order, waiting for a call that writes them.
  void Write() noexcept;

 private:
  /// Writes until nothing is queued; writing_ is held.
  void drain() noexcept;

  const std::shared_ptr<repository::DbQuery> repo_;
  const std::size_t keep_;
  const std::size_t maxPending_;
  std::mutex mu_;
  std::deque<entity::DbQueryHistory> pending_;
  std::mutex writing_;
};

}  // namespace application
