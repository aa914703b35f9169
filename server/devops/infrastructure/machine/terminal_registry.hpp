#pragma once
// Terminals that their browser named (the terminal route's ?session=<id>, a
// random id of the browser's own), so that a new socket may take over a shell
// whose socket was lost: a network blip, a page reload.
//
// An id stands for one shell of one account on one machine. While a socket
// is attached, the id is in use and no other socket gets it. Once the socket
// is lost, the shell is kept detached until the grace period ends; a socket
// of the same account for the same machine may claim it meanwhile. When the
// period ends unclaimed, the shell is closed (a thread of the registry's own
// keeps the time). When the console stops, every detached shell is closed
// and none detaches any more.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace machine {

class LogicSshWsSession;

struct TerminalOwner {
  std::uint64_t AccountId = 0;
  std::uint64_t MachineId = 0;
};

enum class ClaimResult {
  Fresh,       // no shell under the id: the caller opens one (SetTerminal)
  Reattached,  // the detached shell under the id is the caller's now
  InUse,       // a live socket holds the id (Session: its shell)
  Foreign,     // the id is another account's, or for another machine
};

struct TerminalClaim {
  ClaimResult Result = ClaimResult::Fresh;
  std::shared_ptr<LogicSshWsSession> Session;  // Reattached: the shell taken over; InUse: the shell held
};

/// Whether id can name a terminal: 1 to 64 letters, digits, '-' or '_'.
bool IsTerminalId(const std::string& id);

/// Takes id for a new socket of owner. After Fresh the id is held for the
/// caller until SetTerminal or ReleaseTerminal.
TerminalClaim ClaimTerminal(const std::string& id, const TerminalOwner& owner);
/// The shell opened after a Fresh claim, now attached to its socket.
void SetTerminal(const std::string& id, const std::shared_ptr<LogicSshWsSession>& session);
/// Gives up a Fresh claim whose shell could not be opened.
void ReleaseTerminal(const std::string& id);
/// The shell under id lost its socket: it is kept for grace, unless the
/// console stops (false: close it now).
bool DetachTerminal(const std::string& id, const LogicSshWsSession* session, std::chrono::milliseconds grace);
/// The shell under id ended: the id names nothing any more.
void ForgetTerminal(const std::string& id, const LogicSshWsSession* session);
/// The console stops: closes every detached shell; from now on none is kept
/// detached. The number closed.
std::size_t EndDetachedTerminals();

}  // namespace machine
