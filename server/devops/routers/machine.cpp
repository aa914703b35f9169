#include "server/devops/routers/machine.hpp"

#include <memory>

#include "base/ctx/req_ctx.hpp"
#include "base/httpx/engine.hpp"
#include "server/devops/apis/machine.hpp"
#include "server/devops/application/machine_app.hpp"

namespace routers {

void InitMachineRouter(const httpx::RouterGroup& router) {
  auto m = std::make_shared<apis::Machine>(application::Machine);
  const auto machines = router.Group("machines");
  // All three need a valid token and nothing more: no permission code, no
  // operation log.
  machines.GET("", [m](httpx::HttpCtx& g) { ctx::NewReqCtx(g).Handle([&](ctx::ReqCtx& rc) { m->Machines(rc); }); });
  machines.POST("", [m](httpx::HttpCtx& g) { ctx::NewReqCtx(g).Handle([&](ctx::ReqCtx& rc) { m->SaveMachine(rc); }); });
  machines.GET(":machineId/top", [m](httpx::HttpCtx& g) { ctx::NewReqCtx(g).Handle([&](ctx::ReqCtx& rc) { m->Top(rc); }); });
}

}  // namespace routers
