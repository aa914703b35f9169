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
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace httpx {
class WsConn;
struct WsEnd;
}  // namespace httpx

namespace ctx {
class AccountWorkTicket;
}  // namespace ctx

namespace machine {

class Cli;
class CliPin;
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

/// The length of the longest prefix of data that does not end inside a UTF-8
/// sequence (a text message must not split a character).
std::size_t CompleteUtf8Prefix(const std::string& data);

/// Whether data is well-formed UTF-8 (RFC 3629: no overlong forms, no
/// surrogates, nothing past U+10FFFF), as a text message must be.
bool IsUtf8(std::string_view data);

class LogicSshWsSession : public std::enable_shared_from_this<LogicSshWsSession> {
 public:
  /// Output waiting for the browser beyond which the shell is held.
  static constexpr std::size_t kMaxWaiting = 4u << 20;
  /// Input waiting for the SSH channel beyond which the browser is not read.
  static constexpr std::size_t kMaxInputWaiting = 1u << 20;
  static constexpr std::chrono::milliseconds kTick{60};
  /// Sent when the machine's connection went away under an open terminal.
  static constexpr const char* kConnectionLost = "连接已断开";
  /// Sent when the terminal's account was disabled or its password reset.
  static constexpr const char* kRevoked = "没有权限";

  /// Opens a session on cli with a pseudo-terminal "xterm" of cols x rows and
  /// the user's shell; output is gathered from here on. Throws what the SSH
  /// layer throws (SessionRefused at the machine's session limit). The
  /// recording, when given, gets what the browser receives and sends.
  static std::shared_ptr<LogicSshWsSession> NewLogicSshWsSession(int cols, int rows, const std::shared_ptr<Cli>& cli,
                                                                 std::shared_ptr<httpx::WsConn> wsConn,
                                                                 std::shared_ptr<TerminalRecording> recording = nullptr);
  LogicSshWsSession(std::unique_ptr<Session> session, std::shared_ptr<httpx::WsConn> wsConn,
                    std::unique_ptr<CliPin> pin);
  ~LogicSshWsSession();

  /// Starts the relay. The session keeps itself alive until both the
  /// browser's side and the shell's session have ended.
  void Start();
  /// Ties the terminal to its account: when the account's work is ended, the
  /// browser gets kRevoked, the socket is closed and the shell with it.
  void BelongTo(std::uint64_t accountId);
  /// Closes the SSH session (without waiting).
  void Close();
  /// Ends the terminal from outside: the browser gets the message, the
  /// socket is closed and the shell with it.
  void EndWith(std::string message);

 private:
  void receiveWsMsg(const std::string& text);
  void onWsEnd(const httpx::WsEnd& end);
  void onOutput(std::string_view data);
  void onSessionEnd(const std::string& error);
  void tellEnd(const std::string& why);
  void sendSoon();
  void sendComboOutput();
  void onDrained();
  void onInputSent(std::size_t waiting);
  void releaseIfDone();

  std::unique_ptr<Session> session_;
  const std::shared_ptr<httpx::WsConn> wsConn_;
  std::shared_ptr<TerminalRecording> recording_;  // set before the shell starts; null: not recorded

  std::mutex mu_;
  std::unique_ptr<CliPin> pin_;                   // under mu_; let go when the session ends
  std::unique_ptr<ctx::AccountWorkTicket> ticket_;  // under mu_; let go when both sides ended
  std::shared_ptr<LogicSshWsSession> self_;       // under mu_; set while running
  std::string comboOutput_;                       // under mu_; output not yet sent
  bool sending_ = false;                          // under mu_; a send is due or scheduled
  bool paused_ = false;                           // under mu_; the SSH output is held
  bool inputHeld_ = false;                        // under mu_; the browser is not read
  bool wsEnded_ = false;                          // under mu_
  bool sessionEnded_ = false;                     // under mu_
  bool endTold_ = false;                          // under mu_; told to the browser, socket closed
  std::chrono::steady_clock::time_point lastSent_;  // the WebSocket's executor only
};

}  // namespace machine
