#pragma once
// The operation-log settings of a route.
#include <memory>
#include <string>

namespace ctx {

struct LogInfo {
  bool LogResp = false;
  std::string Description;
};

std::shared_ptr<const LogInfo> NewLogInfo(std::string description);

}  // namespace ctx
