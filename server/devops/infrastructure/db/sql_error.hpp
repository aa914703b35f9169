#pragma once
// A failure reported by a managed database server or by the client library.
#include "base/mysqlx/error_info.hpp"

#include <stdexcept>
#include <string>

namespace db {

class SqlError : public std::runtime_error {
 public:
  /// code: the server's or the client library's error number (0 when neither gave one).
  SqlError(unsigned code, const std::string& text) : std::runtime_error(text), code_(code) {}
  /// The library's failure, as "Error <code> (<sqlstate>): <message>".
  explicit SqlError(const mysqlx::ErrorInfo& e);
  unsigned Code() const noexcept { return code_; }

 private:
  unsigned code_;
};

}  // namespace db
