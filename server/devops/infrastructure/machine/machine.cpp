/*
 * Runs commands and opens sessions and the SFTP client over one connection, dialled on first use.
 * These calls pass through connectLocked under mu_, so concurrent first users share a single dial.
 * client_ is never reset: after Close or a lost connection the object stays unusable, and its
 * holder needs a new one.
 */
#include "server/devops/infrastructure/machine/machine.hpp"

#include "base/biz/biz_error.hpp"
#include "server/devops/infrastructure/machine/connection.hpp"
#include "server/devops/infrastructure/machine/dial.hpp"

#include <fmt/format.h>

namespace machine {

Cli::Cli(ConnInfo machine, std::string knownHosts) : machine_(std::move(machine)), knownHosts_(std::move(knownHosts)) {}

Cli::~Cli() { Close(); }

std::shared_ptr<detail::Connection> Cli::connectLocked() {
  if (closed_) throw ConnectionBroken("the ssh client of machine " + Describe(machine_) + " is closed");
  if (!client_) client_ = detail::Connection::Start(machine_, detail::Dial(machine_, knownHosts_));
  return client_;
}

std::shared_ptr<detail::Connection> Cli::connection() {
  std::lock_guard lock(mu_);
  return connectLocked();
}

void Cli::Connect() { connection(); }

std::unique_ptr<Session> Cli::GetSession() { return Session::Open(connection()); }

std::string Cli::Run(const std::string& shell) { return Run(shell, RunOptions{}); }

std::string Cli::Run(const std::string& shell, const RunOptions& opts) {
  std::string output;  // outlives the session, whose output handler appends to it
  std::unique_ptr<Session> session;
  try {
    session = GetSession();
  } catch (const ConnectionBroken&) {
    Close();
    throw;
  }
  // The clock starts once the session is open, so dialling is not counted, but the exec request
  // is: with a limit of 10 s and 2 s spent on it, 8 s remain for the wait.
  const auto started = std::chrono::steady_clock::now();
  session->SetOutput(
      [&output, &also = opts.Output](std::string_view data) {
        output.append(data);
        if (also) also(data);
      },
      opts.MaxOutput);
  session->Exec(shell);
  session->CloseInput();
  std::optional<ExitStatus> status;
  {
    // Let go before the session: the stop is never called on a session gone.
    const auto watched = opts.Watch ? opts.Watch([s = session.get()] { s->PostStop(); }) : nullptr;
    if (opts.TimeLimit.count() > 0) {
      status = session->WaitUntil(started + opts.TimeLimit);
    } else {
      status = session->Wait();
    }
  }
  if (!status) {
    // Sends KILL before the channel is closed; Close alone would end the channel without
    // signalling the command.
    session->PostStop();
    session->Close();
    throw RunTimedOut(fmt::format("the run passed its time limit of {} s; the session on machine {} was closed",
                                  opts.TimeLimit.count(), Describe(machine_)));
  }
  session->Close();
  if (status->Code != 0) throw CommandFailed(status->Code, status->Signal);
  return output;
}

std::shared_ptr<SftpCli> Cli::GetSftpCli() {
  std::lock_guard lock(mu_);
  std::shared_ptr<detail::Connection> conn;
  try {
    conn = connectLocked();
  } catch (const std::exception& e) {
    throw biz::NewBizErr(std::string("连接ssh失败：") + e.what());
  }
  // Looked at only after connectLocked, so a closed Cli throws instead of handing out its old
  // client.
  if (sftpClient_) return sftpClient_;
  try {
    sftpClient_ = SftpCli::Open(conn);
  } catch (const std::exception& e) {
    throw biz::NewBizErr(std::string("获取sftp client失败：") + e.what());
  }
  return sftpClient_;
}

void Cli::Close() {
  std::shared_ptr<detail::Connection> conn;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    conn = client_;
  }
  // Outside mu_, so that IsBroken and OnOwnThread can still answer while the connection shuts
  // down.
  if (conn) conn->Close();
}

bool Cli::IsBroken() const {
  std::lock_guard lock(mu_);
  // A Cli that has not connected yet counts as working.
  return closed_ || (client_ && client_->IsBroken());
}

bool Cli::OnOwnThread() const {
  std::lock_guard lock(mu_);
  return client_ && client_->OnOwnerThread();
}

// The returned session is dropped at once, and its deleter disconnects.
void TestConn(const ConnInfo& machine, const std::string& knownHosts) { detail::Dial(machine, knownHosts); }

}  // namespace machine
