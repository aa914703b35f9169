#pragma once
// The machine file routes under /api/machines/:machineId/files.
#include "base/httpx/engine.hpp"

namespace routers {

void InitMachineFileRouter(const httpx::RouterGroup& router);

}  // namespace routers
