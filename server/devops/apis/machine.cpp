/*
 * Serves the machine routes: listing, saving and deleting machines, their host keys and load, and
 * the web terminal. The ordinary handlers work on a request context and leave their result in it.
 * The terminal takes the bare HTTP context instead, upgrades it to a WebSocket first and reports
 * refusals as messages on that socket. TerminalTicket and WsSSH work as a pair through the shared
 * Tickets: one issues a ticket for an account and a machine, the other takes it to open the shell.
 */
#include "server/devops/apis/machine.hpp"

#include "base/biz/assert.hpp"
#include "base/biz/biz_error.hpp"
#include "base/ctx/path_ids.hpp"
#include "base/ctx/permission_handler.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/global/global.hpp"
#include "base/httpx/client_address.hpp"
#include "base/httpx/http_ctx.hpp"
#include "base/logger/logger.hpp"
#include "base/httpx/request.hpp"
#include "base/utils/struct_copy.hpp"
#include "server/devops/apis/form/machine.hpp"
#include "server/devops/apis/vo/machine.hpp"
#include "server/devops/application/machine_app.hpp"
#include "server/devops/application/terminal_open.hpp"
#include "server/devops/application/terminal_tickets.hpp"

#include <boost/json.hpp>

#include <limits>
#include <optional>

namespace apis {

// The write buffer is 10 * 2^20 = 10485760 bytes. The extern declaration in the header gives this
// const external linkage; without it other sources could not link to it.
const httpx::WsSettings WsUpgrader{1024, 10u << 20};

namespace {

const auto terminalPermission = ctx::NewPermission(kTerminalCode);

/// The account that may open a terminal: that of the query's ticket when one
/// is given (taken here), else that of the token when it holds the code;
/// nothing when the check refuses.
std::optional<model::LoginAccount> terminalAccount(httpx::HttpCtx& g, application::TerminalTickets& tickets) {
  const auto [ticket, given] = g.GetQuery("ticket");
  // Once a ticket is given the token is not consulted, so a refused ticket does not fall back to
  // it. The machine id of the path is passed too, as a ticket counts for one machine only.
  if (given) return tickets.Take(ticket, GetMachineId(g));
  return ctx::PermittedAccount(g, terminalPermission);
}

/// A terminal size from the query; one that does not fit an int is not an int.
int querySize(httpx::HttpCtx& g, std::string_view name, int defaultSize) {
  const auto v = httpx::QueryInt(g, name, defaultSize);
  // Tested before the cast narrows the value: cols=3000000000 is above the int maximum of
  // 2147483647 and is refused, not turned into some other number.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw biz::NewBizErr("query param not int");
  }
  return static_cast<int>(v);
}

}  // namespace

void Machine::Machines(ctx::ReqCtx& rc) {
  // With ?tag=: only the machines of that group.
  entity::Machine condition;
  condition.Tag = rc.HttpCtx->Query("tag");
  rc.ResJson = MachineApp->GetMachineList(condition, httpx::GetPageParam(*rc.HttpCtx), {}).Text();
}

void Machine::SaveMachine(ctx::ReqCtx& rc) {
  form::MachineForm f;
  httpx::BindJsonAndValid(*rc.HttpCtx, f);
  entity::Machine m;
  utils::Copy(&m, f);
  m.SetBaseInfo(rc.Account());
  // RemoveKey is passed separately, as an instruction for this save and not a property of the
  // machine.
  MachineApp->Save(m, f.RemoveKey);
}

void Machine::DeleteMachine(ctx::ReqCtx& rc) {
  const auto id = GetMachineId(*rc.HttpCtx);
  rc.ReqParam = id;
  MachineApp->Delete(id);
}

void Machine::HostKey(ctx::ReqCtx& rc) {
  const auto key = MachineApp->HostKey(GetMachineId(*rc.HttpCtx));
  // With nothing recorded yet, changed is false even though the two texts differ; it is true only
  // when a recorded key differs from the presented one.
  rc.ResData = boost::json::object{{"recorded", key.Recorded},
                                   {"presented", key.Presented},
                                   {"changed", !key.Recorded.empty() && key.Recorded != key.Presented}};
}

void Machine::AcceptHostKey(ctx::ReqCtx& rc) {
  const auto id = GetMachineId(*rc.HttpCtx);
  form::HostKeyForm f;
  httpx::BindJsonAndValid(*rc.HttpCtx, f);
  biz::NotEmpty(f.Fingerprint, "请先查看并确认新的主机密钥");
  MachineApp->AcceptHostKey(id, f.Fingerprint);
  // Set last, so it is filled in only when the key was accepted.
  rc.ReqParam = "machine: " + std::to_string(id) + " fingerprint: " + f.Fingerprint;
}

void Machine::Top(ctx::ReqCtx& rc) {
  rc.ResData = utils::ToJson(MachineApp->Top(GetMachineId(*rc.HttpCtx)));
}

void Machine::TerminalTicket(ctx::ReqCtx& rc) {
  rc.ResData = boost::json::object{{"ticket", Tickets->Issue(*rc.Account(), GetMachineId(*rc.HttpCtx))}};
}

// Upgrades before any check, since the refusals below are sent as WebSocket messages. The account
// is settled before the sizes are read, so a caller without permission gets that answer even with
// a bad cols or rows.
void Machine::WsSSH(httpx::HttpCtx& g) {
  const auto wsConn = g.UpgradeWebSocket(WsUpgrader);
  if (!wsConn) return;  // the upgrade answered the request itself
  try {
    const auto account = terminalAccount(g, *Tickets);
    if (!account) throw biz::NewBizErr("没有权限");
    const int cols = querySize(g, "cols", 80);
    const int rows = querySize(g, "rows", 40);
    const auto machineId = GetMachineId(g);
    application::OpenTerminal(*MachineApp, wsConn,
                              {machineId, *account, cols, rows, g.Query("session"), httpx::ClientAddress(g.Req())});
    // Leaves the connection open for the terminal; only the paths through a catch reach CloseHard.
    return;
  } catch (const biz::BizError& e) {
    wsConn->SendText(e.Error());
    // Asked for with detail=1: why, as a second message.
    if (!e.Cause().empty() && g.Query("detail") == "1") wsConn->SendText(e.Cause());
  } catch (const std::exception& e) {
    // The reason goes to the log, and the client gets only a fixed text.
    global::Log->Error(std::string("web terminal failed: ") + e.what());
    wsConn->SendText("server error");
  }
  wsConn->CloseHard();
}

}  // namespace apis
