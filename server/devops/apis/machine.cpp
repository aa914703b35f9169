#include "server/devops/apis/machine.hpp"

#include "base/biz/biz_error.hpp"
#include "base/ctx/path_ids.hpp"
#include "base/ctx/permission_handler.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/global/global.hpp"
#include "base/httpx/http_ctx.hpp"
#include "base/logger/logger.hpp"
#include "base/httpx/request.hpp"
#include "base/utils/struct_copy.hpp"
#include "server/devops/apis/form/machine.hpp"
#include "server/devops/apis/vo/machine.hpp"
#include "server/devops/application/machine_app.hpp"
#include "server/devops/infrastructure/machine/machine.hpp"
#include "server/devops/infrastructure/machine/ws_shell_session.hpp"

#include <limits>
#include <optional>

namespace apis {

const httpx::WsSettings WsUpgrader{1024, 10u << 20};

namespace {

const auto terminalPermission = ctx::NewPermission("machine:terminal");

/// The account that may open a terminal; nothing when the check refuses.
std::optional<model::LoginAccount> terminalAccount(httpx::HttpCtx& g) {
  try {
    auto rc = ctx::NewReqCtx(g);
    rc.WithRequiredPermission(terminalPermission);
    if (ctx::PermissionHandler(rc) != nullptr) return std::nullopt;
    return rc.LoginAccount;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

/// A terminal size from the query; one that does not fit an int is not an int.
int querySize(httpx::HttpCtx& g, std::string_view name, int defaultSize) {
  const auto v = httpx::QueryInt(g, name, defaultSize);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw biz::NewBizErr("query param not int");
  }
  return static_cast<int>(v);
}

}  // namespace

void Machine::Machines(ctx::ReqCtx& rc) {
  rc.ResJson = MachineApp->GetMachineList(entity::Machine{}, httpx::GetPageParam(*rc.HttpCtx), {}).Text();
}

void Machine::SaveMachine(ctx::ReqCtx& rc) {
  form::MachineForm f;
  httpx::BindJsonAndValid(*rc.HttpCtx, f);
  entity::Machine m;
  utils::Copy(&m, f);
  m.SetBaseInfo(rc.Account());
  MachineApp->Save(m);
}

void Machine::DeleteMachine(ctx::ReqCtx& rc) {
  const auto id = GetMachineId(*rc.HttpCtx);
  rc.ReqParam = id;
  MachineApp->Delete(id);
}

void Machine::Top(ctx::ReqCtx& rc) {
  rc.ResData = utils::ToJson(MachineApp->GetCli(GetMachineId(*rc.HttpCtx))->GetTop());
}

void Machine::WsSSH(httpx::HttpCtx& g) {
  const auto wsConn = g.UpgradeWebSocket(WsUpgrader);
  if (!wsConn) return;  // the upgrade answered the request itself
  try {
    const auto account = terminalAccount(g);
    if (!account) throw biz::NewBizErr("没有权限");
    const int cols = querySize(g, "cols", 80);
    const int rows = querySize(g, "rows", 40);
    const auto cli = MachineApp->GetCli(GetMachineId(g));
    std::shared_ptr<machine::LogicSshWsSession> session;
    try {
      session = machine::LogicSshWsSession::NewLogicSshWsSession(cols, rows, cli, wsConn);
    } catch (const std::exception&) {
      throw biz::NewBizErr("连接失败");
    }
    session->Start();
    session->BelongTo(account->Id);
    return;
  } catch (const biz::BizError& e) {
    wsConn->SendText(e.Error());
  } catch (const std::exception& e) {
    global::Log->Error(std::string("web terminal failed: ") + e.what());
    wsConn->SendText("server error");
  }
  wsConn->CloseHard();
}

}  // namespace apis
