#include "server/devops/routers/machine.hpp"

#include "base/ctx/route.hpp"
#include "server/devops/apis/machine.hpp"
#include "server/devops/application/machine_app.hpp"
#include "server/devops/application/terminal_tickets.hpp"

namespace routers {

void InitMachineRouter(const httpx::RouterGroup& router) {
  using namespace std::chrono_literals;
  // A ticket opens one terminal within 30 s; 10,000 held at most.
  auto m = std::make_shared<apis::Machine>(application::Machine,
                                           std::make_shared<application::TerminalTickets>(30s));
  const auto machines = router.Group("machines");
  // The list, the save and the status need a valid token and nothing more:
  // no permission code, no operation log.
  Route(machines, "GET", "", m, &apis::Machine::Machines);
  Route(machines, "POST", "", m, &apis::Machine::SaveMachine);
  Route(machines, "GET", ":machineId/top", m, &apis::Machine::Top);
  // A plain handler with checks of its own (the token may come as a query
  // parameter, and refusals travel over the WebSocket).
  httpx::RouteOptions terminal;
  terminal.Demands = std::string("code ") + apis::kTerminalCode;
  machines.Handle("GET", ":machineId/terminal", [m](httpx::HttpCtx& g) { m->WsSSH(g); }, terminal);
  Route(machines, "POST", ":machineId/terminal-ticket", m, &apis::Machine::TerminalTicket,
        {.Log = nullptr, .RequiredPermission = ctx::NewPermission(apis::kTerminalCode), .Open = false,
         .Body = httpx::BodyMode::Buffered, .Inline = true});
  Route(machines, "DELETE", ":machineId", m, &apis::Machine::DeleteMachine,
        {ctx::NewLogInfo("删除机器"), ctx::NewPermission("machine:del")});
  Route(machines, "GET", ":machineId/hostkey", m, &apis::Machine::HostKey);
  Route(machines, "POST", ":machineId/hostkey/reset", m, &apis::Machine::AcceptHostKey,
        {ctx::NewLogInfo("接受机器新的主机密钥"), ctx::NewPermission("machine:hostkey:reset")});
}

}  // namespace routers
