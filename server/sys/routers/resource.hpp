#pragma once
// Routes under /api/sys/resources.
namespace httpx { class RouterGroup; }

namespace routers {

void InitResourceRouter(const httpx::RouterGroup& router);

}  // namespace routers
