#pragma once
// A failure as the MySQL client library reports it.
#include <string>

namespace mysqlx {

struct ErrorInfo {
  unsigned Code = 0;     // the server's or the library's error number
  std::string SqlState;  // "HY000" and the like
  std::string Message;
};

}  // namespace mysqlx
