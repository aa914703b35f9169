#pragma once
// One stored operation-log entry (table t_op_log): who called which route
// from where, with which parameters, how it ended and how long it took.
#include "base/model/model.hpp"
#include "base/model/naming.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <string>

namespace entity {

struct OpLog {
  std::uint64_t Id = 0;
  model::Time CreateTime;       // when the request ended
  std::uint64_t AccountId = 0;  // 0: no one signed in
  std::string AccountName;
  std::string ClientAddr;
  std::string Method;
  std::string Route;
  std::string Description;
  std::string Params;           // as the log line shows them (JSON), "" when none
  int ResultCode = 200;
  std::string ResultMsg;
  std::int64_t DurationMs = 0;
};
BOOST_DESCRIBE_STRUCT(OpLog, (), (Id, CreateTime, AccountId, AccountName, ClientAddr, Method, Route, Description,
                                  Params, ResultCode, ResultMsg, DurationMs))
MODEL_TABLE(OpLog)

/// What a list of stored entries is narrowed to; empty members narrow nothing.
struct OpLogFilter {
  std::string Account;  // account name, exact (letter case ignored)
  std::string Text;     // part of the route or of the description
  std::string Result;   // "ok" (code 200), "failed" (any other code) or ""
  model::Time Start;    // entries at or after
  model::Time End;      // entries before
};

}  // namespace entity
