#pragma once
// The stored operation log as a route.
#include <memory>

namespace application { class IOpLog; }
namespace ctx { class ReqCtx; }

namespace apis {

struct OpLog {
  std::shared_ptr<application::IOpLog> OpLogApp;

  /// One page of entries, newest first. Query: account (name), text (part
  /// of the route or description), result (ok or failed), startTime and
  /// endTime (RFC 3339), pageNum and pageSize (1 to 500).
  void Logs(ctx::ReqCtx& rc);
};

}  // namespace apis
