#pragma once
// Opening a web terminal on a socket: a new shell on the machine, or, for a
// terminal the browser names, the shell that a lost socket left behind.
#include <cstdint>
#include <memory>
#include <string>

#include "base/model/model.hpp"

namespace httpx { class WsConn; }

namespace application {

class IMachine;

/// What the terminal route read from its request.
struct TerminalAsk {
  std::uint64_t MachineId = 0;
  model::LoginAccount Account;  // permitted to open terminals
  int Cols = 80;
  int Rows = 40;
  std::string Id;          // the browser's name for the terminal ("": none)
  std::string ClientAddr;  // for the recording
};

/// Relays a shell on ws. With an id and server.terminal-reattach-grace above
/// 0, the shell outlives a lost socket for that grace and a socket naming the
/// id again, of the same account for the same machine, takes it over
/// (terminal_registry.hpp). Refusals are business errors: "session参数错误",
/// "没有权限" (an id of another account or machine), "终端会话正在使用" (an id
/// a live socket holds: that socket is probed and ended unless it answers),
/// "终端会话已结束", "连接失败", and those of IMachine::GetCli; an id claimed
/// here is given up again on every refusal.
void OpenTerminal(IMachine& machines, const std::shared_ptr<httpx::WsConn>& ws, const TerminalAsk& ask);

}  // namespace application
