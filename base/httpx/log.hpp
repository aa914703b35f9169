#pragma once
// The listener's own log lines, written to the process log once it is set up.
#include "base/global/global.hpp"
#include "base/logger/logger.hpp"

#include <string>

namespace httpx::detail {

inline void LogError(const std::string& msg) {
  if (global::Log) global::Log->Error(msg);
}
inline void LogWarn(const std::string& msg) {
  if (global::Log) global::Log->Warn(msg);
}
inline void LogInfo(const std::string& msg) {
  if (global::Log) global::Log->Info(msg);
}

}  // namespace httpx::detail
