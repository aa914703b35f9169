#pragma once
// The routes of script runs on many machines under /api/script-runs.
namespace httpx { class RouterGroup; }

namespace routers {

void InitScriptRunRouter(const httpx::RouterGroup& router);

}  // namespace routers
