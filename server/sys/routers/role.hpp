#pragma once
// Routes under /api/sys/roles.
namespace httpx { class RouterGroup; }

namespace routers {

void InitRoleRouter(const httpx::RouterGroup& router);

}  // namespace routers
