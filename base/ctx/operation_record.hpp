#pragma once
// One operation-log entry as data, for a store kept beside the log lines.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace ctx {

struct OperationRecord {
  std::chrono::system_clock::time_point Time;  // when the request ended
  std::uint64_t AccountId = 0;                 // 0: no one signed in
  std::string AccountName;
  std::string ClientAddr;
  std::string Method;
  std::string Route;        // the URL path, without the query
  std::string Description;  // the route's description
  std::string Params;       // the parameters as the line shows them (JSON), "" when none
  int ResultCode = 200;
  std::string ResultMsg;    // "success", or the failure's message
  std::int64_t DurationMs = 0;
};

/// Takes a record; must not block (it runs on the request's thread).
using OperationSink = std::function<void(OperationRecord)>;

}  // namespace ctx
