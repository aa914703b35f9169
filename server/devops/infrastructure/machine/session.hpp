#pragma once
// One SSH session (a channel on the machine's shared connection): a command
// run or an interactive shell with a pseudo-terminal.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace machine {

namespace detail {
class Connection;
class ChannelState;
}  // namespace detail

/// How the remote command or shell ended. Code is the exit status, or -1 when
/// a signal ended it (Signal names it, without "SIG") or none was reported.
struct ExitStatus {
  int Code = -1;
  std::string Signal;
};

class Session {
 public:
  /// Receives the remote output, standard output and standard error alike, in
  /// the order it arrives. Called on the connection's thread: it must return
  /// quickly, must not block and must not call into the Cli, its sessions or
  /// its SFTP client (such a call fails with std::logic_error).
  using OutputSink = std::function<void(std::string_view)>;
  /// Told why a request sent without waiting failed. Called on the
  /// connection's thread, with the same rules as an OutputSink.
  using ErrorSink = std::function<void(const std::string& error)>;
  /// Told once how the session ended: error is empty when the remote side
  /// ended it (status tells how), else why it ended (closed here, connection
  /// lost). Called on the connection's thread, with the rules of an
  /// OutputSink, or at once on the caller's thread when it had already ended.
  using EndSink = std::function<void(const ExitStatus& status, const std::string& error)>;

  /// Opens a new session on conn. Throws SessionRefused when the server turns
  /// the session down (its MaxSessions limit), ConnectionBroken when the
  /// connection is gone.
  static std::unique_ptr<Session> Open(const std::shared_ptr<detail::Connection>& conn);
  Session(std::shared_ptr<detail::Connection> conn, std::shared_ptr<detail::ChannelState> state);
  /// Closes the session when still open.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Where output goes; output that arrived before is handed over at once.
  /// With maxBytes (0: no limit), output beyond that many bytes in all is not
  /// handed over: the session is closed instead and Wait throws
  /// OutputTooLarge.
  void SetOutput(OutputSink sink, std::size_t maxBytes = 0);
  /// Asks for a pseudo-terminal of type term (for example "xterm") with cols
  /// characters and rows lines. The remote side's default terminal modes
  /// apply (echo on).
  void RequestPty(const std::string& term, int cols, int rows);
  /// Asks the remote side to set an environment variable for the shell or
  /// command started next. Returns false when it refuses (sshd takes only the
  /// names of its AcceptEnv); the session goes on either way.
  bool SetEnv(const std::string& name, const std::string& value);
  /// Starts the user's login shell.
  void Shell();
  /// Runs one command line.
  void Exec(const std::string& command);
  /// Ends the remote standard input (end-of-file) once the input written so
  /// far has gone out: a command that reads it ends its reading.
  void CloseInput();
  /// Sends input to the remote standard input. The bytes are queued and sent
  /// as fast as the remote side takes them; this never waits for that.
  void Write(std::string_view input);
  /// Tells the remote side the terminal's new size.
  void WindowChange(int cols, int rows);
  /// Waits until the remote side ends the session and returns how it ended.
  /// Throws ConnectionBroken when the connection dropped first, OutputTooLarge
  /// when the output passed the limit of SetOutput, SshError when the session
  /// was closed here first.
  ExitStatus Wait();
  /// Wait, up to deadline: nothing when the session was still going on then.
  std::optional<ExitStatus> WaitUntil(std::chrono::steady_clock::time_point deadline);
  /// Closes the session (the remote command gets end-of-file and a close);
  /// Wait returns or throws at once. Idempotent.
  void Close();

  // The same without waiting, for callers that must not block (an event
  // loop): the request is handed to the connection's thread and the call
  // returns; a failure reaches onError there.

  void PostWrite(std::string input, ErrorSink onError);
  /// Input handed to PostWrite and not yet taken by the remote side's
  /// window (bytes). Any thread.
  std::size_t InputWaiting() const;
  /// Called on the connection's thread whenever queued input went out, with
  /// the bytes still waiting (0 also when the session ended and the rest was
  /// dropped); the rules of an OutputSink apply.
  void OnInputSent(std::function<void(std::size_t waiting)> sink);
  void PostWindowChange(int cols, int rows, const ErrorSink& onError);
  void PostClose();
  /// PostClose, after asking the remote side to kill the command and what it
  /// started (the SIGKILL signal request, which sshd sends to the command's
  /// process group).
  void PostStop();
  /// Where the end goes instead of Wait.
  void OnEnd(EndSink sink);

  /// Flow control of the output: after PauseOutput the output sink gets no
  /// more data (at most what is being handed over at that moment); the
  /// remote output waits on the server's side, whose send window closes.
  /// ResumeOutput hands over what waited, in order, and lets more come. Both
  /// may be called from any thread, the output sink included, and never
  /// block (callers may hold a lock of their own).
  void PauseOutput();
  void ResumeOutput();

 private:
  std::shared_ptr<detail::Connection> conn_;
  std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace machine
