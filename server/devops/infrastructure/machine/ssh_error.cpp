/*
 * Builds the message texts of the SSH layer's exceptions and gets the cause out of a stored dial
 * failure. The constructors hand the finished text to SshError, so what() carries it, while the
 * status, signal or code stays readable through accessors.
 */
#include "server/devops/infrastructure/machine/ssh_error.hpp"

#include <fmt/format.h>

namespace machine {

namespace {

std::string commandFailedText(int status, const std::string& signal) {
  // A signal takes precedence: with "KILL" the text is "process killed by signal KILL" and the
  // status is left out.
  if (!signal.empty()) return fmt::format("process killed by signal {}", signal);
  return fmt::format("process exited with status {}", status);
}

const char* opName(SftpError::Op op) {
  switch (op) {
    case SftpError::Op::Open: return "open";
    case SftpError::Op::Stat: return "stat";
    case SftpError::Op::Read: return "read";
    case SftpError::Op::Write: return "write";
    case SftpError::Op::Close: return "close";
    case SftpError::Op::List: return "list";
    case SftpError::Op::Mkdir: return "mkdir";
    case SftpError::Op::Remove: return "remove";
    case SftpError::Op::Rename: return "rename";
    case SftpError::Op::Chmod: return "chmod";
    case SftpError::Op::IsDirectory: return "open";
  }
  return "sftp";
}

}  // namespace

std::string DialCause(const std::exception_ptr& err) {
  if (!err) return {};
  try {
    // Rethrowing gives access to the type behind an exception_ptr; the DialFailed handler also
    // takes HostKeyChanged, which derives from it.
    std::rethrow_exception(err);
  } catch (const DialFailed& e) {
    return e.Cause();
  } catch (...) {
    return {};
  }
}

CommandFailed::CommandFailed(int status, std::string signal)
    : SshError(commandFailedText(status, signal)), status_(status), signal_(std::move(signal)) {}

SftpError::SftpError(Op op, const std::string& path, int code, const std::string& text)
    : SshError(fmt::format("{} {}: {}", opName(op), path, text)), op_(op), code_(code) {}

}  // namespace machine
