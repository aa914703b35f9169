#pragma once
// The status sample routes under /api/machine-samples.
namespace httpx { class RouterGroup; }

namespace routers {

void InitMachineSampleRouter(const httpx::RouterGroup& router);

}  // namespace routers
