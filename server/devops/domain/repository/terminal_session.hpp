#pragma once
// The index of terminal recordings.
#include "base/model/result.hpp"
#include "server/devops/domain/entity/terminal_session.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace repository {

class TerminalSession {
 public:
  virtual ~TerminalSession() = default;

  /// Inserts the row and writes its id back. Throws model::DbError.
  virtual void Insert(entity::TerminalSession& s) = 0;
  /// Sets the file name of the row.
  virtual void SetFileName(std::uint64_t id, const std::string& fileName) = 0;
  /// Closes the open row: end time now, the reason and the bytes.
  virtual void Close(std::uint64_t id, const std::string& reason, std::int64_t bytes) = 0;
  /// Closes every open row of the instance with the reason; returns how many.
  virtual std::uint64_t CloseOpenOf(const std::string& instance, const std::string& reason) = 0;
  virtual std::optional<entity::TerminalSession> GetById(std::uint64_t id) = 0;
  /// One page of the rows the filter lets through, newest first.
  virtual model::PageResult GetPage(const entity::TerminalSessionFilter& filter, const model::PageParam& page) = 0;
  /// At most limit closed rows that started before `before`, oldest first.
  virtual std::vector<entity::TerminalSession> ListExpired(std::chrono::system_clock::time_point before,
                                                           std::uint64_t limit) = 0;
  virtual void Delete(std::uint64_t id) = 0;
};

}  // namespace repository
