#pragma once
// The routes of the database console, under /api/dbs.
namespace httpx { class RouterGroup; }

namespace routers {

/// Every route needs a valid access token; running a statement and saving a
/// text are written to the operation log.
void InitDbRouter(const httpx::RouterGroup& router);

}  // namespace routers
