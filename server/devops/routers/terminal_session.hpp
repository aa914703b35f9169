#pragma once
// Registers the routes of recorded terminals below the group (terminal/sessions).
namespace httpx { class RouterGroup; }

namespace routers {

void InitTerminalSessionRouter(const httpx::RouterGroup& router);

}  // namespace routers
