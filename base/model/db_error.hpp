#pragma once
// Failures of the database layer.
#include "base/mysqlx/error_info.hpp"

#include <stdexcept>
#include <string>

namespace model {

/// A failed statement or connection. Code is the MySQL error number when the
/// server or client library gave one, else 0.
class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& message, unsigned code = 0) : std::runtime_error(message), code_(code) {}
  explicit DbError(const mysqlx::ErrorInfo& e) : DbError(e.Message, e.Code) {}
  unsigned Code() const { return code_; }

 private:
  unsigned code_;
};

/// A lookup of one row that matched none.
class NotFoundError : public DbError {
 public:
  NotFoundError() : DbError("record not found") {}
};

}  // namespace model
