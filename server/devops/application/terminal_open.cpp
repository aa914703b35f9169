#include "server/devops/application/terminal_open.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/biz/biz_error.hpp"
#include "base/config/config.hpp"
#include "base/global/global.hpp"
#include "server/devops/application/machine_app.hpp"
#include "server/devops/application/terminal_session_app.hpp"
#include "server/devops/infrastructure/machine/machine.hpp"
#include "server/devops/infrastructure/machine/terminal_recording.hpp"
#include "server/devops/infrastructure/machine/terminal_registry.hpp"
#include "server/devops/infrastructure/machine/ws_shell_session.hpp"

namespace application {

namespace {

// A second socket for a terminal that a live one holds (a duplicated tab).
constexpr const char* kTerminalInUse = "终端会话正在使用";
// How soon a socket holding an id that another socket asks for must answer.
constexpr std::chrono::seconds kProbeWithin{3};
// The shell under the id ended while its socket was being taken over.
constexpr const char* kTerminalEnded = "终端会话已结束";

/// How long a named terminal's shell outlives its lost socket.
std::chrono::milliseconds reattachGrace() {
  if (!global::Config || !global::Config->Server) return {};
  return std::chrono::seconds(std::max<std::int64_t>(0, global::Config->Server->TerminalReattachGraceSeconds));
}

/// The recording of a terminal being opened (null when recording is off).
std::shared_ptr<machine::TerminalRecording> recordTerminal(const machine::Cli& cli, const TerminalAsk& ask) {
  if (!TerminalSessions) return nullptr;
  const auto& m = cli.Machine();
  return TerminalSessions->Open(
      {m.Id, m.Name, ask.Account.Id, ask.Account.Username, ask.ClientAddr, ask.Cols, ask.Rows});
}

/// A new shell on the machine, named claimed when not empty.
void openShell(IMachine& machines, const std::shared_ptr<httpx::WsConn>& ws, const TerminalAsk& ask,
               const std::string& claimed, std::chrono::milliseconds grace) {
  const auto cli = machines.GetCli(ask.MachineId);
  const auto recording = recordTerminal(*cli, ask);
  std::shared_ptr<machine::LogicSshWsSession> session;
  try {
    session = machine::LogicSshWsSession::NewLogicSshWsSession(ask.Cols, ask.Rows, cli, ws, recording);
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
  session->BelongTo(ask.Account.Id);
}

}  // namespace

void OpenTerminal(IMachine& machines, const std::shared_ptr<httpx::WsConn>& ws, const TerminalAsk& ask) {
  // A terminal the browser names may outlive a lost socket, and a socket
  // naming it again takes it over.
  const auto grace = reattachGrace();
  if (ask.Id.empty() || grace.count() <= 0) return openShell(machines, ws, ask, {}, grace);
  if (!machine::IsTerminalId(ask.Id)) throw biz::NewBizErr("session参数错误");
  auto claim = machine::ClaimTerminal(ask.Id, {ask.Account.Id, ask.MachineId});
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
      if (!claim.Session->Attach(ws, ask.Cols, ask.Rows)) throw biz::NewBizErr(kTerminalEnded);
      return;
    case machine::ClaimResult::Fresh:
      break;
  }
  try {
    openShell(machines, ws, ask, ask.Id, grace);
  } catch (...) {
    machine::ReleaseTerminal(ask.Id);
    throw;
  }
}

}  // namespace application
