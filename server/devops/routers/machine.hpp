#pragma once
// The machine routes under /api/machines.
namespace httpx { class RouterGroup; }

namespace routers {

void InitMachineRouter(const httpx::RouterGroup& router);

}  // namespace routers
