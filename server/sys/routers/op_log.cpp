/*
 * Binds GET on sys/logs to one handler object held by shared_ptr; the route carries a log title
 * and demands the code log:list.
 */
#include "server/sys/routers/op_log.hpp"

#include "base/ctx/route.hpp"
#include "server/sys/apis/op_log.hpp"
#include "server/sys/application/op_log_app.hpp"

namespace routers {

void InitOpLogRouter(const httpx::RouterGroup& router) {
  auto a = std::make_shared<apis::OpLog>(apis::OpLog{application::OpLog});
  const auto group = router.Group("sys/logs");
  Route(group, "GET", "", a, &apis::OpLog::Logs, {ctx::NewLogInfo("查看操作日志"), ctx::NewPermission("log:list")});
}

}  // namespace routers
