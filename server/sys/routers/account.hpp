#pragma once
// Routes under /api/sys/accounts, login included.
namespace httpx { class RouterGroup; }

namespace routers {

void InitAccountRouter(const httpx::RouterGroup& router);

}  // namespace routers
