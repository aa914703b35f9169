#include "server/devops/apis/machine.hpp"

#include "base/biz/assert.hpp"
#include "base/biz/biz_error.hpp"
#include "base/config/config.hpp"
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
#include "server/devops/application/terminal_session_app.hpp"
#include "server/devops/infrastructure/machine/terminal_recording.hpp"
#include "server/devops/infrastructure/machine/host_key.hpp"
#include "server/devops/infrastructure/machine/machine.hpp"
#include "server/devops/infrastructure/machine/terminal_registry.hpp"
#include "server/devops/infrastructure/machine/ws_shell_session.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

namespace apis {

const httpx::WsSettings WsUpgrader{1024, 10u << 20};

namespace {

const auto terminalPermission = ctx::NewPermission("machine:terminal");
// A second socket for a terminal that a live one holds (a duplicated tab).
constexpr const char* kTerminalInUse = "终端会话正在使用";
// How soon a socket holding an id that another socket asks for must answer.
constexpr std::chrono::seconds kProbeWithin{3};
// The shell under the id ended while its socket was being taken over.
constexpr const char* kTerminalEnded = "终端会话已结束";

/// The account that may open a terminal; nothing when the check refuses.
std::optional<model::LoginAccount> terminalAccount(httpx::HttpCtx& g) {
  return ctx::PermittedAccount(g, terminalPermission);
}

/// How long a named terminal's shell outlives its lost socket.
std::chrono::milliseconds reattachGrace() {
  if (!global::Config || !global::Config->Server) return {};
  return std::chrono::seconds(std::max<std::int64_t>(0, global::Config->Server->TerminalReattachGraceSeconds));
}

/// A terminal size from the query; one that does not fit an int is not an int.
int querySize(httpx::HttpCtx& g, std::string_view name, int defaultSize) {
  const auto v = httpx::QueryInt(g, name, defaultSize);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw biz::NewBizErr("query param not int");
  }
  return static_cast<int>(v);
}

/// The recording of a terminal being opened (null when recording is off).
std::shared_ptr<machine::TerminalRecording> recordTerminal(const httpx::HttpCtx& g, const machine::Cli& cli,
                                                           const model::LoginAccount& account, int cols, int rows) {
  if (!application::TerminalSessions) return nullptr;
  const auto& m = cli.Machine();
  return application::TerminalSessions->Open({m.Id, m.Name, account.Id, account.Username,
                                               httpx::ClientAddress(g.Req()), cols, rows});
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
  MachineApp->Save(m, f.RemoveKey);
}

void Machine::DeleteMachine(ctx::ReqCtx& rc) {
  const auto id = GetMachineId(*rc.HttpCtx);
  rc.ReqParam = id;
  MachineApp->Delete(id);
}

void Machine::HostKey(ctx::ReqCtx& rc) {
  const auto key = MachineApp->HostKey(GetMachineId(*rc.HttpCtx));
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
  rc.ReqParam = "machine: " + std::to_string(id) + " fingerprint: " + f.Fingerprint;
}

void Machine::Top(ctx::ReqCtx& rc) {
  rc.ResData = utils::ToJson(MachineApp->GetCli(GetMachineId(*rc.HttpCtx))->GetTop());
}

void Machine::WsSSH(httpx::HttpCtx& g) {
  const auto wsConn = g.UpgradeWebSocket(WsUpgrader);
  if (!wsConn) return;  // the upgrade answered the request itself
  std::string claimed;  // an id claimed for a new shell, given up unless the shell opens
  try {
    const auto account = terminalAccount(g);
    if (!account) throw biz::NewBizErr("没有权限");
    const int cols = querySize(g, "cols", 80);
    const int rows = querySize(g, "rows", 40);
    const auto machineId = GetMachineId(g);
    // A terminal the browser names may outlive a lost socket, and a socket
    // naming it again takes it over.
    const auto id = g.Query("session");
    const auto grace = reattachGrace();
    if (!id.empty() && grace.count() > 0) {
      if (!machine::IsTerminalId(id)) throw biz::NewBizErr("session参数错误");
      auto claim = machine::ClaimTerminal(id, {account->Id, machineId});
      switch (claim.Result) {
        case machine::ClaimResult::Foreign:
          throw biz::NewBizErr("没有权限");
        case machine::ClaimResult::InUse:
          // Held by a socket that may be lost without the console knowing yet
          // (a network blip): unless it answers at once, it is ended and the
          // shell kept, for the browser's next attempt.
          if (claim.Session) claim.Session->ProbeSocket(kProbeWithin);
          throw biz::NewBizErr(kTerminalInUse);
        case machine::ClaimResult::Reattached:
          if (!claim.Session->Attach(wsConn, cols, rows)) throw biz::NewBizErr(kTerminalEnded);
          return;
        case machine::ClaimResult::Fresh:
          claimed = id;
          break;
      }
    }
    const auto cli = MachineApp->GetCli(machineId);
    const auto recording = recordTerminal(g, *cli, *account, cols, rows);
    std::shared_ptr<machine::LogicSshWsSession> session;
    try {
      session = machine::LogicSshWsSession::NewLogicSshWsSession(cols, rows, cli, wsConn, recording);
    } catch (const std::exception&) {
      if (recording) recording->NoteEnd("connect failed");
      throw biz::NewBizErr("连接失败");
    }
    if (!claimed.empty()) {
      session->Reattachable(claimed, grace);
      machine::SetTerminal(claimed, session);
    }
    if (recording) {
      recording->OnEndAsked([weak = std::weak_ptr(session)](const std::string& message) {
        if (auto s = weak.lock()) s->EndWith(message);
      });
    }
    session->Start();
    session->BelongTo(account->Id);
    return;
  } catch (const biz::BizError& e) {
    wsConn->SendText(e.Error());
    // Asked for with detail=1: why, as a second message.
    if (!e.Cause().empty() && g.Query("detail") == "1") wsConn->SendText(e.Cause());
  } catch (const std::exception& e) {
    global::Log->Error(std::string("web terminal failed: ") + e.what());
    wsConn->SendText("server error");
  }
  if (!claimed.empty()) machine::ReleaseTerminal(claimed);
  wsConn->CloseHard();
}

}  // namespace apis
