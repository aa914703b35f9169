#pragma once
// The queue of SFTP requests that share one SFTP channel, and the libssh
// helpers its operations use. Internal to the machine package; owner thread
// only (see machine.hpp).
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "server/devops/infrastructure/machine/connection.hpp"
#include "server/devops/infrastructure/machine/sftp_cli.hpp"

namespace machine::detail {

struct FileClose {
  void operator()(sftp_file file) const { sftp_close(file); }
};
using FilePtr = std::unique_ptr<sftp_file_struct, FileClose>;

struct DirClose {
  void operator()(sftp_dir dir) const { sftp_closedir(dir); }
};
using DirPtr = std::unique_ptr<sftp_dir_struct, DirClose>;

struct AttrFree {
  void operator()(sftp_attributes attr) const { sftp_attributes_free(attr); }
};
using AttrPtr = std::unique_ptr<sftp_attributes_struct, AttrFree>;

/// The text of an SFTP status code, or null for an unknown one.
const char* StatusText(int code);
/// The last segment of a path ("/" for the root).
std::string BaseName(const std::string& path);
/// The file type of st_mode bits.
FileType TypeOfMode(std::uint32_t mode);
FileInfo ToInfo(const sftp_attributes_struct& attr, std::string name);

/// One queued SFTP request, run in steps on the owner thread.
class SftpOp {
 public:
  virtual ~SftpOp() = default;
  /// One step; Done once the result has been delivered.
  virtual Activity::Progress Step(sftp_session sftp) = 0;
  virtual void Fail(std::exception_ptr err) = 0;
  /// Requests of this operation are in flight: it must keep the channel to
  /// itself until it has taken their answers (libssh gives an answer read
  /// by another request's wait to nobody).
  bool InFlight = false;
  /// Set before each step: other requests wait behind this one, so a long
  /// transfer lets its requests in flight run out and then gives way.
  bool Contended = false;
  /// The ids of the requests it sent itself and whose answers are still to
  /// come; asked when a step failed, so that those answers are taken off the
  /// channel before any other request runs.
  virtual std::vector<std::uint32_t> Outstanding() const { return {}; }
  /// Set by the operation that takes the answers a failed one left.
  bool Drains = false;
  /// The handle of a remote file the operation opened with requests of its
  /// own and has not closed; asked when a step failed, so that the file is
  /// closed for it.
  virtual std::string Handle() const { return {}; }
};

/// The SFTP session, the channel it runs on and its queue of requests. Only
/// the request at the front runs; after each step it goes to the back unless
/// it has answers pending.
/// A request that fails with answers pending or a file of its own open is
/// replaced by one that takes them (and drops them) and closes the file, so
/// the requests behind it find the channel in step;
/// when even that fails the channel cannot be read any more and the client
/// is closed.
class SftpState : public Activity {
 public:
  /// Opens a channel with the sftp subsystem on conn and starts the SFTP
  /// session on it; the state is added to conn's activities. Owner thread.
  static std::shared_ptr<SftpState> Start(Connection& conn);
  /// Takes sftp, which runs on channel (and frees it).
  SftpState(Connection& conn, sftp_session sftp, ssh_channel channel) : conn_(conn), sftp_(sftp), channel_(channel) {}

  Progress Step() override;
  void Abort(const std::string& why) override;
  void Enqueue(std::unique_ptr<SftpOp> op);

  /// Raises the failure of the last request on path.
  [[noreturn]] void Failed(SftpError::Op op, const std::string& path);
  Connection& Conn() { return conn_; }
  /// Bytes of answers read off the channel past libssh and not yet whole;
  /// kept here so that whoever reads next goes on where the last one stopped.
  std::string& RawInput() { return rawIn_; }
  /// The channel the session runs on, for requests sent past libssh.
  ssh_channel Channel() const { return channel_; }
  /// The id of a request sent past libssh: from the upper half of the id
  /// range, while libssh counts its own up from zero. They could not clash
  /// even so: no libssh request is in flight while one of these is (see
  /// SftpOp::InFlight).
  std::uint32_t NewId() {
    const auto id = kOwnIds | nextId_;
    nextId_ = (nextId_ + 1) & ~kOwnIds;
    return id;
  }

 private:
  static constexpr std::uint32_t kOwnIds = 0x80000000u;

  Connection& conn_;
  sftp_session sftp_;
  ssh_channel channel_;
  std::uint32_t nextId_ = 0;
  std::deque<std::unique_ptr<SftpOp>> ops_;
  std::string rawIn_;
};

/// Takes the answers to the requests ids of the failed operation off the
/// channel and drops them, then destroys the operation.
/// When handle is not empty, the failed operation's file of that handle is
/// closed too.
std::unique_ptr<SftpOp> NewDrain(SftpState& st, std::vector<std::uint32_t> ids, std::string handle,
                                 std::unique_ptr<SftpOp> failed);
/// Renames from to to, replacing a file at to: in one step with the
/// posix-rename@openssh.com extension where the server offers it, else by
/// removing to first.
std::unique_ptr<SftpOp> NewReplace(SftpState& st, std::string from, std::string to,
                                   std::shared_ptr<Handoff<void>> result);

FilePtr OpenFile(SftpState& st, sftp_session sftp, const std::string& path, int flags, mode_t mode);

/// Queues op and waits for the result it hands over.
template <class R, class Operation>
R EnqueueAndWait(Connection& conn, const std::shared_ptr<SftpState>& state, std::unique_ptr<Operation> op) {
  auto result = op->result;
  // Held apart from the call: work handed to the connection owns what it uses.
  auto held = std::make_shared<std::unique_ptr<SftpOp>>(std::move(op));
  conn.Call([state, held] { state->Enqueue(std::move(*held)); });
  return conn.Await(*result);
}

}  // namespace machine::detail
