#pragma once
// The web terminal: one interactive shell on a machine, relayed over the
// browser's WebSocket.
//
// Event-driven, without a thread of its own: browser messages arrive on the
// WebSocket's executor and go to the SSH connection's thread without waiting;
// the shell's output arrives on the SSH connection's thread and is gathered
// until it is sent. Output goes as one text message at most every 60 ms: the
// first output after a quiet spell at once, then whatever gathered, one
// message per 60 ms for as long as output keeps coming. The output waiting for
// the browser (gathered plus queued on the socket) is bounded: at the bound
// the session stops taking output from the SSH channel, whose window closes
// and holds the shell, until the socket has drained. Nothing is dropped.
// Input works the same way the other round: while more than kMaxInputWaiting
// bytes of it wait for the SSH channel (a shell that reads slowly, a paste
// of megabytes), no further browser message is read until it has gone out.
// A terminal named by its browser may lose its socket and take a new one
// (Reattachable, Attach); the output of the shell leaves for whichever socket
// is attached in one place (sendOutput).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/devops/infrastructure/machine/output_ring.hpp"

namespace httpx {
class WsConn;
struct WsEnd;
}  // namespace httpx

namespace ctx {
class AccountWorkTicket;
}  // namespace ctx

namespace machine {

class Cli;
class Session;
class TerminalRecording;

/// One message of the browser.
struct WsMsg {
  std::string Type;  // "cmd" or "resize"; others are ignored
  std::string Msg;   // cmd: input for the shell, unchanged
  long long Cols = 0;
  long long Rows = 0;
};

/// Reads a browser message. Keys match without regard to letter case; a
/// value of the wrong type is skipped and the others are read. Returns the
/// first problem found ("" when none).
std::string ParseWsMsg(const std::string& text, WsMsg& msg);

/// How output is paced for terminals opened from now on: gathered and sent
/// at most once per tick; 0: sent as it comes, gathered only while the
/// previous message is still being written.
void SetTerminalTick(std::chrono::milliseconds tick);

class LogicSshWsSession : public std::enable_shared_from_this<LogicSshWsSession> {
 public:
  /// Output waiting for the browser beyond which the shell is held.
  static constexpr std::size_t kMaxWaiting = 4u << 20;
  /// Input waiting for the SSH channel beyond which the browser is not read.
  static constexpr std::size_t kMaxInputWaiting = 1u << 20;
  /// Output kept for the next socket while none is attached.
  static constexpr std::size_t kDetachedOutput = 1u << 20;
  /// The pacing of output unless set otherwise (SetTerminalTick).
  static constexpr std::chrono::milliseconds kDefaultTick{60};
  /// Sent when the machine's connection went away under an open terminal.
  static constexpr const char* kConnectionLost = "连接已断开";
  /// Sent when the terminal's account was disabled or its password reset.
  static constexpr const char* kRevoked = "没有权限";
  /// The reason of the close 1000 that ends a named terminal whose shell
  /// ended (an unnamed one stays open and silent).
  static constexpr const char* kShellEnded = "shell ended";

  /// Opens a session on cli with a pseudo-terminal "xterm" of cols x rows and
  /// the user's shell; output is gathered from here on. Throws what the SSH
  /// layer throws (SessionRefused at the machine's session limit). The
  /// recording, when given, gets the shell's output as it comes (also while
  /// detached), the window sizes and what the browser types. The terminal
  /// holds a lease of cli (see cli_cache.hpp) until its shell has ended.
  static std::shared_ptr<LogicSshWsSession> NewLogicSshWsSession(int cols, int rows, const std::shared_ptr<Cli>& cli,
                                                                 std::shared_ptr<httpx::WsConn> wsConn,
                                                                 std::shared_ptr<TerminalRecording> recording = nullptr);
  LogicSshWsSession(std::unique_ptr<Session> session, std::shared_ptr<httpx::WsConn> wsConn,
                    std::shared_ptr<Cli> lease);
  ~LogicSshWsSession();
  LogicSshWsSession(const LogicSshWsSession&) = delete;
  LogicSshWsSession& operator=(const LogicSshWsSession&) = delete;

  /// Terminals alive in the process, those kept detached for a new socket
  /// included.
  static std::size_t Live();

  /// Makes the terminal one that outlives a lost socket (see
  /// terminal_registry.hpp): when its socket ends without the browser
  /// closing it (no close frame, or 1001 going away: a drop, a timeout, a
  /// page reload), the shell is kept for grace, its output gathered in a
  /// ring of kDetachedOutput bytes. When the shell itself ends, the socket is
  /// closed with 1000 kShellEnded. Called before Start.
  void Reattachable(std::string id, std::chrono::milliseconds grace);
  /// Starts the relay. The session keeps itself alive until both the
  /// browser's side and the shell's session have ended.
  void Start();
  /// Attaches a new socket to the detached terminal: a window change to
  /// cols x rows, then the output kept meanwhile (after a line telling how
  /// many of its oldest bytes were dropped, when some were), then the relay
  /// goes on. False when the shell has ended meanwhile.
  bool Attach(const std::shared_ptr<httpx::WsConn>& wsConn, int cols, int rows);
  /// Has the attached socket prove within the time that its browser is
  /// still there (a ping); one that does not is ended as lost (the shell is
  /// kept). Nothing while detached.
  void ProbeSocket(std::chrono::milliseconds within);
  /// Ties the terminal to its account: when the account's work is ended, the
  /// browser gets kRevoked, the socket is closed and the shell with it.
  void BelongTo(std::uint64_t accountId);
  /// Closes the SSH session (without waiting).
  void Close();
  /// Closes the shell of a detached terminal (its grace ran out, the console
  /// stops); nothing once a socket is attached again.
  void EndDetached();
  /// Ends the terminal from outside: the browser (when one is attached) gets
  /// the message, the socket is closed and the shell with it. A named
  /// terminal's socket is closed with 1000 kShellEnded, so that its browser
  /// does not take the closing for a loss and open a new shell under the id.
  void EndWith(std::string message);

 private:
  void startSocket(const std::shared_ptr<httpx::WsConn>& ws, std::uint64_t gen);
  void receiveWsMsg(std::uint64_t gen, const std::string& text);
  void onWsEnd(std::uint64_t gen, const httpx::WsEnd& end);
  void onOutput(std::string_view data);
  void onSessionEnd(const std::string& error);
  void revoke();
  /// Sends the output left, then why (when given), then a close 1000
  /// kShellEnded (shellEnded) or a hard close.
  void tellEnd(std::uint64_t gen, const std::string& why, bool shellEnded);
  void sendSoon(std::uint64_t gen);
  void sendComboOutput(std::uint64_t gen);
  void onDrained(std::uint64_t gen);
  void onInputSent(std::size_t waiting);
  void releaseIfDone();

  std::unique_ptr<Session> session_;
  std::string id_;                      // set before Start; empty: not reattachable
  std::chrono::milliseconds grace_{0};  // set before Start
  const std::chrono::milliseconds tick_;
  std::shared_ptr<TerminalRecording> recording_;  // set before the shell starts; null: not recorded

  std::mutex mu_;
  // The socket attached now (nothing while detached or once it ended) and
  // its number: callbacks of an earlier socket see another number and do
  // nothing.
  std::shared_ptr<httpx::WsConn> ws_;               // under mu_
  std::uint64_t gen_ = 0;                           // under mu_
  std::shared_ptr<Cli> lease_;                      // under mu_; let go when the session ends
  std::unique_ptr<ctx::AccountWorkTicket> ticket_;  // under mu_; let go when both sides ended
  std::shared_ptr<LogicSshWsSession> self_;         // under mu_; set while running
  std::string comboOutput_;                         // under mu_; output not yet sent
  OutputRing detachedOutput_{kDetachedOutput};      // under mu_; output while detached
  bool detached_ = false;                           // under mu_; no socket, one may come
  bool sending_ = false;                            // under mu_; a send is due or scheduled
  bool awaitingDrain_ = false;                      // under mu_; with no tick: the next send waits for the socket
  bool paused_ = false;                             // under mu_; the SSH output is held
  bool inputHeld_ = false;                          // under mu_; the browser is not read
  bool sessionEnded_ = false;                       // under mu_
  bool endTold_ = false;                            // under mu_; told to the browser, socket closed
  std::chrono::steady_clock::time_point lastSent_;  // under mu_
};

}  // namespace machine
