#pragma once
// Registers the operation-log routes below the group (sys/logs).
namespace httpx { class RouterGroup; }

namespace routers {

void InitOpLogRouter(const httpx::RouterGroup& router);

}  // namespace routers
