#pragma once
// Storing, listing and expiring operation-log entries.
#include "base/model/result.hpp"
#include "server/sys/domain/entity/op_log.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

namespace repository {

class OpLog {
 public:
  virtual ~OpLog() = default;

  /// Inserts the entries in one statement. Throws model::DbError.
  virtual void InsertAll(const std::vector<entity::OpLog>& entries) = 0;
  /// One page of the entries the filter lets through, newest first.
  virtual model::PageResult GetPage(const entity::OpLogFilter& filter, const model::PageParam& page) = 0;
  /// Deletes at most limit entries older than before; returns how many went.
  virtual std::uint64_t DeleteBefore(std::chrono::system_clock::time_point before, std::uint64_t limit) = 0;
};

}  // namespace repository
