#pragma once
// The stored-script routes under /api/machines/:machineId/scripts.
namespace httpx { class RouterGroup; }

namespace routers {

void InitMachineScriptRouter(const httpx::RouterGroup& router);

}  // namespace routers
