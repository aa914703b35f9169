#pragma once
// The machine routes: list, save, status, terminal and its tickets.
#include <memory>

#include "base/httpx/streams.hpp"

namespace application {
class IMachine;
class TerminalTickets;
}  // namespace application
namespace ctx { class ReqCtx; }
namespace httpx { class HttpCtx; }

namespace apis {

/// How the terminal route takes its WebSocket: 1 KiB read buffer, 10 MiB
/// write buffer; no handshake timeout, subprotocol or compression, and every
/// origin (the token authenticates, not a cookie).
extern const httpx::WsSettings WsUpgrader;

/// The code the web terminal demands (also of its tickets).
inline constexpr const char* kTerminalCode = "machine:terminal";

class Machine {
 public:
  Machine(std::shared_ptr<application::IMachine> machineApp, std::shared_ptr<application::TerminalTickets> tickets)
      : MachineApp(std::move(machineApp)), Tickets(std::move(tickets)) {}

  /// A page of machines (query pageNum, pageSize), newest first, without passwords.
  void Machines(ctx::ReqCtx& rc);
  /// Saves the MachineForm of the body; no data.
  void SaveMachine(ctx::ReqCtx& rc);
  /// The machine's current top reading.
  void Top(ctx::ReqCtx& rc);
  /// {"ticket"}: a one-time ticket that opens a terminal on the path machine
  /// for the token's account (which holds "machine:terminal"), live for the
  /// lifetime the tickets were made with.
  void TerminalTicket(ctx::ReqCtx& rc);
  /// The web terminal: upgrades to a WebSocket, takes the query's ticket
  /// when one is given (a ticket unknown, used, expired or of another machine
  /// is refused like a missing token), else checks the token (header
  /// Authorization, else query token) for "machine:terminal", reads cols and
  /// rows (default 80 x 40) and relays a shell on the machine. With the
  /// query parameter session (an id the browser chose) and
  /// server.terminal-reattach-grace above 0, the shell outlives a lost
  /// socket for that grace and a socket naming the id again, of the same
  /// account for the same machine, takes it over (terminal_registry.hpp);
  /// an id that a live socket holds is refused ("终端会话正在使用"), one of
  /// another account or machine too ("没有权限"). Every refusal is one text
  /// message with its text, then the connection closed without a closing
  /// handshake. A plain handler: no operation log.
  void WsSSH(httpx::HttpCtx& g);
  /// Removes the path machine with its file entries and scripts; no data.
  void DeleteMachine(ctx::ReqCtx& rc);
  /// {"recorded", "presented", "changed"}: the fingerprints of the host key
  /// recorded for the machine and of the one it presents now.
  void HostKey(ctx::ReqCtx& rc);
  /// Accepts the key the machine presents now, given the body's
  /// `fingerprint` the operator confirmed; no data.
  void AcceptHostKey(ctx::ReqCtx& rc);

  std::shared_ptr<application::IMachine> MachineApp;
  std::shared_ptr<application::TerminalTickets> Tickets;
};

}  // namespace apis
