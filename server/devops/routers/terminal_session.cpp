/*
 * Registers the routes to list, replay, end and watch terminal sessions, all on one shared
 * handler. The first three carry a log text and a separate permission code each, so replaying can
 * be granted without ending.
 */
#include "server/devops/routers/terminal_session.hpp"

#include "base/ctx/route.hpp"
#include "server/devops/apis/terminal_session.hpp"
#include "server/devops/application/terminal_session_app.hpp"

namespace routers {

void InitTerminalSessionRouter(const httpx::RouterGroup& router) {
  auto a = std::make_shared<apis::TerminalSession>(apis::TerminalSession{application::TerminalSessions});
  const auto group = router.Group("terminal/sessions");
  Route(group, "GET", "", a, &apis::TerminalSession::Sessions,
        {ctx::NewLogInfo("查看终端会话记录"), ctx::NewPermission("terminal:session:list")});
  Route(group, "GET", ":id/cast", a, &apis::TerminalSession::Play,
        {ctx::NewLogInfo("回放终端会话"), ctx::NewPermission("terminal:session:play")});
  Route(group, "DELETE", ":id", a, &apis::TerminalSession::Kill,
        {ctx::NewLogInfo("结束终端会话"), ctx::NewPermission("terminal:session:kill")});
  // A plain handler with checks of its own, like the terminal.
  httpx::RouteOptions watch;
  watch.Demands = std::string("code ") + apis::kWatchTerminalCode;
  // Capturing the shared pointer keeps the handler alive for as long as the route exists.
  group.Handle("GET", ":id/watch", [a](httpx::HttpCtx& g) { a->Watch(g); }, watch);
}

}  // namespace routers
