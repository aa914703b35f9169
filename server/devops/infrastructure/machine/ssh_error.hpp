#pragma once
// Failures of the SSH layer. Every one is an SshError; the subtypes tell the
// callers what they can do about it.
#include <exception>
#include <stdexcept>
#include <string>

namespace machine {

/// Any failure of the SSH layer: dialling, authentication, a refused request.
class SshError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The connection is gone (lost, closed by either side, or the Cli was
/// closed). Nothing on it works any more: drop the Cli and make a new one.
class ConnectionBroken : public SshError {
 public:
  using SshError::SshError;
};

/// The server refused to open another session on a working connection,
/// normally because its per-connection limit (sshd's MaxSessions) is reached.
/// The connection and its other sessions are unaffected; retry later.
class SessionRefused : public SshError {
 public:
  using SshError::SshError;
};

/// A connection could not be opened. Cause is a short English text an
/// operator can act on: "connection refused", "timed out", "name not
/// resolved", "authentication failed", "host key changed", "key not usable",
/// or "connection failed" for anything else.
class DialFailed : public SshError {
 public:
  DialFailed(std::string cause, const std::string& text) : SshError(text), cause_(std::move(cause)) {}
  const std::string& Cause() const noexcept { return cause_; }

 private:
  std::string cause_;
};

/// The machine presented a host key other than the one recorded for it.
/// Recorded and Presented are their SHA256 fingerprints ("SHA256:...").
class HostKeyChanged : public DialFailed {
 public:
  HostKeyChanged(const std::string& text, std::string recorded, std::string presented)
      : DialFailed("host key changed", text), recorded_(std::move(recorded)), presented_(std::move(presented)) {}
  const std::string& Recorded() const noexcept { return recorded_; }
  const std::string& Presented() const noexcept { return presented_; }

 private:
  std::string recorded_;
  std::string presented_;
};

/// The cause of a failed dial (DialFailed::Cause) anywhere in err; empty
/// when err is no such failure.
std::string DialCause(const std::exception_ptr& err);

/// A command ran to its end but failed: a non-zero exit status, or -1 when a
/// signal ended it (Signal names it then, without the "SIG" prefix).
class CommandFailed : public SshError {
 public:
  CommandFailed(int status, std::string signal);
  int Status() const noexcept { return status_; }
  const std::string& Signal() const noexcept { return signal_; }

 private:
  int status_;
  std::string signal_;
};

/// A command's output passed the limit its caller set; the session was
/// closed before the command ended.
class OutputTooLarge : public SshError {
 public:
  using SshError::SshError;
};

/// A command ran past the time limit of its run; it was killed and its
/// session closed.
class RunTimedOut : public SshError {
 public:
  using SshError::SshError;
};

/// An SFTP request failed. Op names the step that failed; Code is the SFTP
/// status code (SSH_FX_*), 0 when the failure was not the server's answer.
class SftpError : public SshError {
 public:
  enum class Op { Open, Stat, Read, Write, Close, List, Mkdir, Remove, Rename, Chmod, IsDirectory };
  SftpError(Op op, const std::string& path, int code, const std::string& text);
  Op Operation() const noexcept { return op_; }
  int Code() const noexcept { return code_; }

 private:
  Op op_;
  int code_;
};

}  // namespace machine
