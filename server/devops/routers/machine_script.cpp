/*
 * Maps the routes for listing, saving, deleting and running a machine's stored scripts to one
 * shared handler. The output limit and the run timeout are read from the configuration once, at
 * registration, so later changes to it do not reach the handler.
 */
#include "server/devops/routers/machine_script.hpp"

#include "base/config/config.hpp"
#include "base/global/global.hpp"
#include "server/devops/apis/machine_script.hpp"
#include "server/devops/application/machine_app.hpp"
#include "server/devops/application/machine_script_app.hpp"
#include "base/ctx/route.hpp"

namespace routers {

void InitMachineScriptRouter(const httpx::RouterGroup& router) {
  // The configuration and its server section must be set before this runs.
  const auto limit = global::Config->Server->ScriptOutputMaxBytes;
  const auto runTimeout = global::Config->Server->ScriptRunTimeoutSeconds;
  // Zero or a negative setting selects the default: 64LL << 20 is 67,108,864 bytes (64 MiB) of
  // output, and 3600 seconds is one hour. A positive value is used as given.
  auto m = std::make_shared<apis::MachineScript>(application::MachineScript, application::Machine,
                                                 static_cast<std::size_t>(limit > 0 ? limit : 64LL << 20),
                                                 std::chrono::seconds(runTimeout > 0 ? runTimeout : 3600));
  const auto machines = router.Group("machines");
  Route(machines, "GET", ":machineId/scripts", m, &apis::MachineScript::MachineScripts);
  Route(machines, "POST", ":machineId/scripts", m, &apis::MachineScript::SaveMachineScript,
        {ctx::NewLogInfo("保存脚本"), ctx::NewPermission("machine:script:save")});
  Route(machines, "DELETE", ":machineId/scripts/:scriptId", m, &apis::MachineScript::DeleteMachineScript,
        {ctx::NewLogInfo("删除脚本"), ctx::NewPermission("machine:script:del")});
  Route(machines, "GET", ":machineId/scripts/:scriptId/run", m, &apis::MachineScript::RunMachineScript,
        {ctx::NewLogInfo("执行机器脚本"), ctx::NewPermission("machine:script:run")});
}

}  // namespace routers
