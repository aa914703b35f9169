#pragma once
// The SSH client of one machine: one connection shared by every command run,
// web terminal and file operation on that machine.
//
// Design. libssh must never be entered by two threads at once for one session
// (the channels and the SFTP client included), yet many requests use one
// connection at the same time and a long command must not hold up the others.
// So each connection has one owner thread, and it alone calls libssh:
//
//  - Other threads hand it work as tasks (Connection::Call) through a queue
//    guarded by a mutex, wake it through an eventfd, and wait for the task's
//    result. Tasks are short: at most one request round trip (opening a
//    channel, a pty/shell/exec request, one SFTP request).
//  - Between tasks the thread waits in ssh_event_dopoll on the socket and the
//    eventfd. Channel data is taken by libssh channel callbacks as packets
//    arrive, so command output and terminal output flow whatever else is going
//    on (also while a task waits for its answer, since libssh dispatches every
//    packet it reads). Stdin is written only as far as the remote window
//    allows, so a write never waits for the remote side.
//  - Work that spans many packets is an "activity" stepped on every turn of
//    the loop: each open channel (it notices the remote close and wakes its
//    waiter) and the SFTP client, whose queued requests take turns. A large
//    read is pipelined (16 async reads of 32 KiB in flight per round) and
//    yields to other requests between rounds.
//  - When the socket closes or libssh reports the session dead, the loop ends:
//    every waiter fails with ConnectionBroken, all channels and the SFTP
//    client are freed, and IsBroken() turns true, so the cache can drop this
//    Cli and dial again.
//
// Sessions: every command run and every terminal opens a channel of its own.
// OpenSSH allows MaxSessions (default 10) channels per connection, the SFTP
// client counting as one. When the server refuses a channel, GetSession and
// Run fail at once with SessionRefused, and the connection and its other
// sessions go on; there is no waiting for a free slot.
//
// Host keys are trusted on first use and recorded in the known-hosts file the
// Cli is given; a changed key refuses the connection (HostKeyChanged). How an
// operator clears a recorded key is told in dial.hpp.
//
// Requests reach a machine's Cli through cliCache (cli_cache.hpp), which hands
// out leases (shared owners): one current Cli per machine, made on first use
// and replaced by the next request once its connection broke; a Cli is closed
// when its last holder (the cache, a request, a terminal, a transfer, the
// sampler) lets go of it. At the session limit a request fails at once (the
// status route with the server-error envelope, the cause logged); nothing
// waits for a free session.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/devops/domain/entity/machine_monitor.hpp"
#include "server/devops/infrastructure/machine/conn_info.hpp"
#include "server/devops/infrastructure/machine/session.hpp"
#include "server/devops/infrastructure/machine/sftp_cli.hpp"
#include "server/devops/infrastructure/machine/ssh_error.hpp"
#include "server/devops/infrastructure/machine/status.hpp"

namespace machine {

namespace detail {
class Connection;
}

/// Watches a running command: called once the command runs with a function
/// that stops it from any thread without waiting (the run then throws
/// SshError); what it returns is held until the session is gone.
using RunWatch = std::function<std::shared_ptr<void>(std::function<void()> stop)>;

/// How Cli::Run runs a command.
struct RunOptions {
  /// Output beyond that many bytes closes the session and throws
  /// OutputTooLarge (0: no limit).
  std::size_t MaxOutput = 0;
  /// Past this time the command is killed, its session closed and
  /// RunTimedOut thrown (0: no limit).
  std::chrono::seconds TimeLimit{0};
  RunWatch Watch;
  /// Also gets every piece of output as it arrives, on the connection's
  /// thread (the rules of Session::OutputSink apply).
  Session::OutputSink Output;
};

class Cli {
 public:
  /// A client for machine, not yet connected. knownHosts is the file in which
  /// host keys are checked and recorded.
  Cli(ConnInfo machine, std::string knownHosts);
  /// Closes the connection.
  ~Cli();
  Cli(const Cli&) = delete;
  Cli& operator=(const Cli&) = delete;

  const ConnInfo& Machine() const { return machine_; }

  /// Connects when not yet connected. Throws SshError (HostKeyChanged for a
  /// changed host key) when dialling or login fails, ConnectionBroken once the
  /// Cli was closed: a closed Cli is not reconnected.
  void Connect();
  /// A new session (channel) on the connection, connecting first if needed.
  /// Throws what Connect throws, SessionRefused, or ConnectionBroken.
  std::unique_ptr<Session> GetSession();
  /// Runs one command line in a new session and returns its standard output
  /// and standard error together, in arrival order. The command's standard
  /// input is at its end from the start. A non-zero exit status (or a signal,
  /// status -1) throws CommandFailed and the output is not returned (opts'
  /// Output sink has seen it). A connection found broken closes this Cli
  /// before the error is thrown.
  std::string Run(const std::string& shell, const RunOptions& opts);
  std::string Run(const std::string& shell);
  /// The SFTP client, started on first use (at most once per Cli). Raises
  /// biz::BizError "连接ssh失败：<cause>" when connecting fails and
  /// "获取sftp client失败：<cause>" when SFTP cannot be started.
  std::shared_ptr<SftpCli> GetSftpCli();
  /// Closes the SSH connection and with it the SFTP client and every session.
  void Close();
  /// True once the connection has been lost or the Cli closed: nothing on it
  /// works any more.
  bool IsBroken() const;
  /// True on the thread of this Cli's connection (in one of its callbacks).
  bool OnOwnThread() const;

  // Status of the machine (status.cpp).

  /// Runs `top -b -n 1 | head -5` and reads it (ParseTop). Throws what Run
  /// and ParseTop throw.
  Top GetTop();
  /// Runs the shell file "monitor" and reads its line; nothing when the run
  /// fails or a value does not convert (logged). A line of another shape
  /// throws std::out_of_range.
  std::optional<entity::MachineMonitor> GetMonitorInfo();
  /// The output of the shell file "system_info"; throws what Run throws.
  std::string GetSystemInfo();
  /// The text of /etc/redhat-release; an empty Version where there is none.
  SystemVersion GetSystemVersion();
  /// The output of the shell file "sys_info" (the name selects nothing yet).
  std::string GetProcessByName(const std::string& name);

 private:
  std::shared_ptr<detail::Connection> connectLocked();
  std::shared_ptr<detail::Connection> connection();

  const ConnInfo machine_;
  const std::string knownHosts_;
  mutable std::mutex mu_;
  std::shared_ptr<detail::Connection> client_;  // under mu_
  std::shared_ptr<SftpCli> sftpClient_;         // under mu_
  bool closed_ = false;                          // under mu_
};

/// Opens and closes one SSH connection with machine's settings (host key check
/// and login included); throws what Cli::Connect throws.
void TestConn(const ConnInfo& machine, const std::string& knownHosts);

}  // namespace machine
