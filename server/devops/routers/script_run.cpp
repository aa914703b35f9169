/*
 * Registers the routes that start, list, read, watch and cancel script runs, after first letting
 * the run service recover. That order means leftovers are dealt with before a route here can start
 * a new run. All the routes name the same permission code.
 */
#include "server/devops/routers/script_run.hpp"

#include "base/ctx/route.hpp"
#include "server/devops/apis/script_run.hpp"
#include "server/devops/apis/script_run_watch.hpp"
#include "server/devops/application/machine_script_app.hpp"
#include "server/devops/application/script_runs.hpp"

namespace routers {

void InitScriptRunRouter(const httpx::RouterGroup& router) {
  // Runs this instance left going when it ended are closed, old ones go.
  application::Runs->Recover();
  auto a = std::make_shared<apis::ScriptRun>(application::MachineScript, application::Runs);
  const auto runs = router.Group("script-runs");
  // Makes a new permission object for each route from the one shared code.
  const auto code = [] { return ctx::NewPermission(apis::kScriptRunCode); };
  Route(runs, "POST", "", a, &apis::ScriptRun::StartScriptRun, {ctx::NewLogInfo("多机执行脚本"), code()});
  Route(runs, "GET", "", a, &apis::ScriptRun::ScriptRuns, {nullptr, code()});
  Route(runs, "GET", ":runId", a, &apis::ScriptRun::GetScriptRun, {nullptr, code()});
  Route(runs, "GET", ":runId/targets/:targetId/output", a, &apis::ScriptRun::ScriptRunOutput, {nullptr, code()});
  // A WebSocket: it checks the token and the code itself.
  httpx::RouteOptions watch;
  watch.Demands = std::string("code ") + apis::kScriptRunCode;
  // The handler holds the run service itself, not the API object the other routes use.
  runs.Handle("GET", ":runId/watch", [r = application::Runs](httpx::HttpCtx& g) { apis::WatchScriptRun(g, r); }, watch);
  Route(runs, "POST", ":runId/cancel", a, &apis::ScriptRun::CancelScriptRun,
        {ctx::NewLogInfo("取消多机执行脚本"), code()});
}

}  // namespace routers
