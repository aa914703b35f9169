// The requests that go past libssh's request queue: streamed reads and
// writes of remote files (SftpReader, SftpWriter), the rename that replaces
// its target, and the taking of answers a failed request left behind.
//
// libssh 0.10 has no way to keep writes in flight (sftp_write waits for each
// answer), its asynchronous reads cannot share the channel with other
// requests, and it knows no posix-rename. So these operations speak SFTP
// themselves on the session's channel (sftp_packets.hpp): a transfer opens,
// stats and closes its file with requests of its own, so that the file's
// handle is its own, and takes every answer off the channel itself. While
// any such request is in flight its operation keeps the channel to itself
// (InFlight), so no libssh request reads its answers; when other requests
// wait, a transfer lets its requests in flight run out and gives way.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "server/devops/infrastructure/machine/io_timeout.hpp"
#include "server/devops/infrastructure/machine/sftp_packets.hpp"

namespace machine {

namespace {
constexpr const char* kAborted = "the transfer was stopped";
}  // namespace

namespace detail {

namespace {

using Progress = Activity::Progress;
using Op = SftpError::Op;

// Requests of one transfer in flight at most (what OpenSSH's sftp client
// keeps in flight by default).
constexpr std::size_t kDepth = 64;

}  // namespace

/// The bytes a ReadOp has received and the reader has not yet taken.
struct ReadPipe {
  std::mutex mu;
  std::condition_variable cv;
  std::string buf;
  std::size_t pos = 0;  // taken up to here
  bool end = false;     // every byte delivered
  std::exception_ptr err;
  bool cancelled = false;  // the reader went away
  bool waiting = false;    // the op waits for room: the reader wakes it
  std::size_t Unread() const { return buf.size() - pos; }
};

/// The bytes a SftpWriter has handed over and the WriteOp has not yet sent.
struct WritePipe {
  std::mutex mu;
  std::condition_variable cv;
  std::string buf;
  std::size_t pos = 0;     // sent up to here
  bool closing = false;    // no more bytes follow
  bool cancelled = false;  // the writer went away
  bool done = false;       // the op has finished (see err)
  std::exception_ptr err;
  bool waiting = false;  // the op waits for bytes: the writer wakes it
  std::size_t Unread() const { return buf.size() - pos; }
};

namespace {

/// What a pipelined transfer of one file through a pipe (ReadPipe or
/// WritePipe) shares: the file's open and stat on the first steps, its
/// attributes handed over, its close at the end, and how the op's end or
/// failure reaches the other side of the pipe. In between, run() moves the
/// bytes with requests of the op's own (their answers come to answer()).
template <class Pipe>
class PipeOp : public SftpOp {
 public:
  const std::shared_ptr<Handoff<FileInfo>> result = std::make_shared<Handoff<FileInfo>>();

  Progress Step(sftp_session) final {
    if (phase_ == Phase::Start) {
      open();
      return Progress::Idle;
    }
    const bool progressed = raw_.Receive([this](std::uint8_t type, std::uint32_t id, std::string_view body) {
      if (awaiting_ && id == controlId_) {
        awaiting_ = false;
        control(type, body);
      } else {
        answer(type, id, body);
      }
    });
    if (phase_ == Phase::Running) return run(progressed);
    if (phase_ == Phase::Over) {
      finish();
      return Progress::Done;
    }
    return progressed ? Progress::Busy : Progress::Idle;
  }

  void Fail(std::exception_ptr err) override {
    if (!opened_) {
      result->Fail(std::move(err));
      return;
    }
    {
      std::lock_guard lock(pipe_->mu);
      if (!pipe_->err) pipe_->err = std::move(err);
      ended(true);
    }
    pipe_->cv.notify_all();
  }

  std::vector<std::uint32_t> Outstanding() const final {
    auto ids = requests();
    if (awaiting_) ids.push_back(controlId_);
    return ids;
  }

  std::string Handle() const final { return handle_; }

 protected:
  PipeOp(SftpState& st, std::string path, int flags, mode_t mode, std::shared_ptr<Pipe> pipe)
      : raw_(st), path_(std::move(path)), pipe_(std::move(pipe)), flags_(flags), mode_(mode) {}

  /// One step of the transfer proper, with answers that came in this step
  /// (progressed) or not.
  virtual Progress run(bool progressed) = 0;
  /// An answer to one of the requests run() sent.
  virtual void answer(std::uint8_t type, std::uint32_t id, std::string_view body) = 0;
  /// The ids of the requests run() sent whose answers are still to come.
  virtual std::vector<std::uint32_t> requests() const = 0;
  /// What the op's end means for the pipe, besides its error; under the
  /// pipe's lock.
  virtual void ended(bool failed) = 0;

  /// Ends the transfer once the answers to its requests are in (answered):
  /// the file is closed, and when report a failed close is the op's failure.
  Progress windDown(bool answered, bool progressed, bool report) {
    if (!answered) {
      InFlight = true;
      return progressed ? Progress::Busy : Progress::Idle;
    }
    std::uint32_t id = 0;
    raw_.Send(raw_.Begin(SSH_FXP_CLOSE, handle_, 0, id));
    handle_.clear();  // a failure from here on does not close it again
    reportClose_ = report;
    await(Phase::Closing, id);
    return Progress::Idle;
  }

  RawPackets raw_;
  const std::string path_;
  const std::shared_ptr<Pipe> pipe_;
  std::string handle_;  // of the open file, until its close is sent
  std::size_t round_ = kDepth;
  std::exception_ptr failure_;

 private:
  enum class Phase { Start, Opening, Stating, Running, Closing, Over };

  void open() {
    const bool creates = (flags_ & O_CREAT) != 0;
    std::uint32_t id = 0;
    auto packet = raw_.Begin(SSH_FXP_OPEN, path_, creates ? 12 : 8, id);
    PutU32(packet, OpenFlags(flags_));
    if (creates) {
      PutU32(packet, SSH_FILEXFER_ATTR_PERMISSIONS);
      PutU32(packet, static_cast<std::uint32_t>(mode_));
    } else {
      PutU32(packet, 0);  // no attributes
    }
    raw_.Send(packet);
    await(Phase::Opening, id);
  }

  void await(Phase next, std::uint32_t id) {
    phase_ = next;
    controlId_ = id;
    awaiting_ = true;
    InFlight = true;
  }

  /// The answer to the open, the stat or the close.
  void control(std::uint8_t type, std::string_view body) {
    switch (phase_) {
      case Phase::Opening:
        if (type == SSH_FXP_HANDLE) {
          handle_ = std::string(Fields(body).String());
          std::uint32_t id = 0;
          raw_.Send(raw_.Begin(SSH_FXP_FSTAT, handle_, 0, id));
          await(Phase::Stating, id);
        } else if (type == SSH_FXP_STATUS) {
          failure_ = StatusError(Op::Open, path_, body);
          phase_ = Phase::Over;
        } else {
          throw SshError("unexpected SFTP answer to an open");
        }
        return;
      case Phase::Stating:
        if (type == SSH_FXP_ATTRS) {
          auto info = ParseAttrs(body, BaseName(path_));
          if (info.Type == FileType::Directory) {
            failure_ = std::make_exception_ptr(SftpError(Op::IsDirectory, path_, 0, "Is a directory"));
            windDown(true, true, false);
            return;
          }
          phase_ = Phase::Running;
          InFlight = false;
          opened_ = true;
          result->Set(std::move(info));
        } else if (type == SSH_FXP_STATUS) {
          failure_ = StatusError(Op::Stat, path_, body);
          windDown(true, true, false);
        } else {
          throw SshError("unexpected SFTP answer to a stat");
        }
        return;
      case Phase::Closing:
        if (type != SSH_FXP_STATUS) throw SshError("unexpected SFTP answer to a close");
        if (reportClose_ && !failure_ && StatusCode(body) != SSH_FX_OK) failure_ = StatusError(Op::Close, path_, body);
        phase_ = Phase::Over;
        InFlight = false;
        return;
      default:
        throw SshError("SFTP answer to no request of the transfer");
    }
  }

  /// Hands the op's end over: before the file was open, its failure to the
  /// opener; after, to the pipe.
  void finish() {
    if (!opened_) {
      result->Fail(std::move(failure_));
      return;
    }
    {
      std::lock_guard lock(pipe_->mu);
      const bool failed = failure_ != nullptr;
      if (failed && !pipe_->err) pipe_->err = std::move(failure_);
      ended(failed);
    }
    pipe_->cv.notify_all();
  }

  const int flags_;
  const mode_t mode_;
  Phase phase_ = Phase::Start;
  bool awaiting_ = false;  // the answer to controlId_ is to come
  std::uint32_t controlId_ = 0;
  bool reportClose_ = false;
  bool opened_ = false;  // the attributes were handed over
};

/// A pipelined read of [offset, offset + length) into a ReadPipe.
class ReadOp : public PipeOp<ReadPipe> {
 public:
  ReadOp(SftpState& st, std::string path, std::uint64_t offset, std::uint64_t length, std::shared_ptr<ReadPipe> pipe)
      : PipeOp(st, std::move(path), O_RDONLY, 0, std::move(pipe)), next_(offset),
        end_(length > SftpCli::ToEnd - offset ? SftpCli::ToEnd : offset + length) {}

 private:
  struct Request {
    std::uint32_t id;
    std::uint64_t offset;
    std::uint32_t length;
    bool answered = false;
    std::uint8_t type = 0;
    std::string body;  // kept when it arrived ahead of an earlier answer
  };

  Progress run(bool progressed) override {
    std::unique_lock lock(pipe_->mu);
    if (failure_ || pipe_->cancelled || eof_ || next_ >= end_) {
      lock.unlock();
      return windDown(pending_.empty(), progressed, false);
    }
    if (pending_.empty()) {
      round_ = kDepth;
      skipping_ = false;
    }
    while (pending_.size() < kDepth && next_ < end_ && !skipping_ && (!Contended || round_ > 0)) {
      const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(SftpCli::MaxPacket, end_ - next_));
      if (pipe_->Unread() + inFlight_ + len > SftpReader::ReadAhead) {
        pipe_->waiting = true;
        break;
      }
      std::uint32_t id = 0;
      auto packet = raw_.Begin(SSH_FXP_READ, handle_, 8 + 4, id);
      PutU64(packet, next_);
      PutU32(packet, len);
      raw_.Send(packet);
      pending_.push_back(Request{id, next_, len, false, 0, {}});
      inFlight_ += len;
      next_ += len;
      --round_;
      progressed = true;
    }
    InFlight = !pending_.empty();
    return progressed ? Progress::Busy : Progress::Idle;
  }

  std::vector<std::uint32_t> requests() const override {
    std::vector<std::uint32_t> ids;
    for (const auto& r : pending_)
      if (!r.answered) ids.push_back(r.id);
    return ids;
  }

  void answer(std::uint8_t type, std::uint32_t id, std::string_view body) override {
    auto it = std::find_if(pending_.begin(), pending_.end(), [id](const Request& r) { return r.id == id; });
    if (it == pending_.end()) throw SshError("SFTP answer to no request of the transfer");
    if (it != pending_.begin()) {
      it->answered = true;
      it->type = type;
      it->body.assign(body);
      return;
    }
    take(*it, type, body);
    pending_.pop_front();
    while (!pending_.empty() && pending_.front().answered) {
      auto& r = pending_.front();
      take(r, r.type, r.body);
      pending_.pop_front();
    }
  }

  void take(const Request& r, std::uint8_t type, std::string_view body) {
    inFlight_ -= r.length;
    if (skipping_ || failure_) return;
    if (type == SSH_FXP_DATA) {
      Fields f(body);
      const auto data = f.String();
      if (data.size() > r.length) throw SshError("malformed SFTP answer");
      {
        std::lock_guard lock(pipe_->mu);
        if (pipe_->pos == pipe_->buf.size()) {
          pipe_->buf.clear();
          pipe_->pos = 0;
        }
        pipe_->buf.append(data);
      }
      pipe_->cv.notify_all();
      if (data.size() < r.length) {
        // A short answer: the later answers in flight do not follow on; ask
        // again from here once they are in.
        skipping_ = true;
        next_ = r.offset + data.size();
      }
    } else if (type == SSH_FXP_STATUS && StatusCode(body) == SSH_FX_EOF) {
      eof_ = true;
      skipping_ = true;
    } else if (type == SSH_FXP_STATUS) {
      failure_ = StatusError(Op::Read, path_, body);
    } else {
      throw SshError("unexpected SFTP answer to a read");
    }
  }

  void ended(bool failed) override {
    if (!failed) pipe_->end = true;
  }

  std::uint64_t next_;
  const std::uint64_t end_;
  std::deque<Request> pending_;
  std::size_t inFlight_ = 0;  // bytes asked for and not yet answered
  bool eof_ = false;
  bool skipping_ = false;  // answers after a short one are dropped
};

/// A pipelined write of what a WritePipe is handed, from offset 0, to the
/// file opened with the flags (O_CREAT with the mode).
class WriteOp : public PipeOp<WritePipe> {
 public:
  WriteOp(SftpState& st, std::string path, int flags, mode_t mode, std::shared_ptr<WritePipe> pipe)
      : PipeOp(st, std::move(path), flags, mode, std::move(pipe)) {}

 private:
  Progress run(bool progressed) override {
    std::unique_lock lock(pipe_->mu);
    if (failure_ || pipe_->cancelled) {
      lock.unlock();
      return windDown(pending_.empty(), progressed, false);
    }
    if (pending_.empty()) round_ = kDepth;
    bool took = false;
    while (pending_.size() < kDepth && (!Contended || round_ > 0)) {
      const auto len = std::min<std::size_t>(SftpCli::MaxPacket, pipe_->Unread());
      if (len == 0 || (len < SftpCli::MaxPacket && !pipe_->closing)) {
        pipe_->waiting = !pipe_->closing;
        break;
      }
      if (!raw_.Room(len + 64)) break;  // the window opens again as the server takes the data
      std::uint32_t id = 0;
      auto packet = raw_.Begin(SSH_FXP_WRITE, handle_, 8 + 4 + static_cast<std::uint32_t>(len), id);
      PutU64(packet, offset_);
      PutU32(packet, static_cast<std::uint32_t>(len));
      packet.append(pipe_->buf, pipe_->pos, len);
      pipe_->pos += len;
      took = true;
      raw_.Send(packet);
      pending_.push_back(id);
      offset_ += len;
      --round_;
      progressed = true;
    }
    const bool allSent = pipe_->closing && pipe_->Unread() == 0;
    lock.unlock();
    if (took) pipe_->cv.notify_all();
    if (allSent) return windDown(pending_.empty(), progressed, true);
    InFlight = !pending_.empty();
    return progressed ? Progress::Busy : Progress::Idle;
  }

  std::vector<std::uint32_t> requests() const override { return {pending_.begin(), pending_.end()}; }

  void answer(std::uint8_t type, std::uint32_t id, std::string_view body) override {
    auto it = std::find(pending_.begin(), pending_.end(), id);
    if (it == pending_.end()) throw SshError("SFTP answer to no request of the transfer");
    pending_.erase(it);
    if (type != SSH_FXP_STATUS) throw SshError("unexpected SFTP answer to a write");
    if (StatusCode(body) != SSH_FX_OK && !failure_) failure_ = StatusError(Op::Write, path_, body);
  }

  void ended(bool) override { pipe_->done = true; }

  std::deque<std::uint32_t> pending_;
  std::uint64_t offset_ = 0;
};

/// Takes the answers to the given requests of a failed operation and drops
/// them, closing the failed operation's file and any file whose open it had
/// in flight, then lets the operation go.
class DrainOp : public SftpOp {
 public:
  DrainOp(SftpState& st, std::vector<std::uint32_t> ids, std::string handle, std::unique_ptr<SftpOp> failed)
      : raw_(st), ids_(std::move(ids)), handle_(std::move(handle)), failed_(std::move(failed)) {
    InFlight = true;
    Drains = true;
  }

  Progress Step(sftp_session) override {
    if (!handle_.empty()) {
      close(handle_);
      handle_.clear();
    }
    const bool progressed = raw_.Receive([this](std::uint8_t type, std::uint32_t id, std::string_view body) {
      const auto it = std::find(ids_.begin(), ids_.end(), id);
      if (it == ids_.end()) throw SshError("SFTP answer to no request");
      ids_.erase(it);
      if (type == SSH_FXP_HANDLE) close(std::string(Fields(body).String()));
    });
    if (!ids_.empty()) return progressed ? Progress::Busy : Progress::Idle;
    failed_.reset();
    return Progress::Done;
  }
  void Fail(std::exception_ptr) override {}
  std::vector<std::uint32_t> Outstanding() const override { return ids_; }

 private:
  void close(const std::string& handle) {
    std::uint32_t id = 0;
    raw_.Send(raw_.Begin(SSH_FXP_CLOSE, handle, 0, id));
    ids_.push_back(id);
  }

  RawPackets raw_;
  std::vector<std::uint32_t> ids_;
  std::string handle_;  // still to be closed
  std::unique_ptr<SftpOp> failed_;
};

constexpr const char* kPosixRename = "posix-rename@openssh.com";

/// Renames from to to, replacing what is at to.
class ReplaceOp : public SftpOp {
 public:
  ReplaceOp(SftpState& st, std::string from, std::string to, std::shared_ptr<Handoff<void>> result)
      : st_(st), raw_(st), from_(std::move(from)), to_(std::move(to)), result_(std::move(result)) {}

  Progress Step(sftp_session sftp) override {
    if (!sent_) {
      if (sftp_extension_supported(sftp, kPosixRename, "1") == 0) {
        // Without the extension a rename does not replace: remove first.
        if (sftp_unlink(sftp, to_.c_str()) != 0 && sftp_get_error(sftp) != SSH_FX_NO_SUCH_FILE) {
          st_.Failed(Op::Rename, from_ + " -> " + to_);
        }
        if (sftp_rename(sftp, from_.c_str(), to_.c_str()) != 0) st_.Failed(Op::Rename, from_ + " -> " + to_);
        result_->Set();
        return Progress::Done;
      }
      const std::string_view name(kPosixRename);
      auto packet = raw_.Begin(SSH_FXP_EXTENDED, name, static_cast<std::uint32_t>(8 + from_.size() + to_.size()), id_);
      PutString(packet, from_);
      PutString(packet, to_);
      raw_.Send(packet);
      sent_ = true;
      InFlight = true;
      return Progress::Idle;
    }
    bool answered = false;
    raw_.Receive([this, &answered](std::uint8_t type, std::uint32_t id, std::string_view body) {
      if (id != id_) throw SshError("SFTP answer to no request of the rename");
      answered = true;
      InFlight = false;
      if (type != SSH_FXP_STATUS) throw SshError("unexpected SFTP answer to a rename");
      if (StatusCode(body) == SSH_FX_OK) {
        result_->Set();
      } else {
        result_->Fail(StatusError(Op::Rename, from_ + " -> " + to_, body));
      }
    });
    if (!answered) return Progress::Idle;
    return Progress::Done;
  }

  void Fail(std::exception_ptr err) override { result_->Fail(std::move(err)); }
  std::vector<std::uint32_t> Outstanding() const override {
    if (InFlight) return {id_};
    return {};
  }

 private:
  SftpState& st_;
  RawPackets raw_;
  const std::string from_, to_;
  const std::shared_ptr<Handoff<void>> result_;
  bool sent_ = false;
  std::uint32_t id_ = 0;
};

/// The error in err, moved out, or a fresh one when it was taken before.
[[noreturn]] void rethrowOnce(std::exception_ptr& err, const char* again) {
  if (err) {
    auto e = std::move(err);
    err = nullptr;
    std::rethrow_exception(std::move(e));
  }
  throw SshError(again);
}

}  // namespace

std::unique_ptr<SftpOp> NewDrain(SftpState& st, std::vector<std::uint32_t> ids, std::string handle,
                                 std::unique_ptr<SftpOp> failed) {
  return std::make_unique<DrainOp>(st, std::move(ids), std::move(handle), std::move(failed));
}

std::unique_ptr<SftpOp> NewReplace(SftpState& st, std::string from, std::string to,
                                   std::shared_ptr<Handoff<void>> result) {
  return std::make_unique<ReplaceOp>(st, std::move(from), std::move(to), std::move(result));
}

}  // namespace detail

SftpReader::SftpReader(std::shared_ptr<detail::Connection> conn, std::shared_ptr<detail::ReadPipe> pipe, FileInfo info)
    : conn_(std::move(conn)), pipe_(std::move(pipe)), info_(std::move(info)) {}

SftpReader::~SftpReader() {
  {
    std::lock_guard lock(pipe_->mu);
    if (pipe_->end || pipe_->err) return;
    pipe_->cancelled = true;
  }
  conn_->Wake();
}

std::size_t SftpReader::Read(char* out, std::size_t n) {
  auto& p = *pipe_;
  std::unique_lock lock(p.mu);
  if (!p.cv.wait_for(lock, IoTimeout(), [&p] { return p.Unread() > 0 || p.end || p.err; })) {
    lock.unlock();
    throw conn_->TimedOut();
  }
  if (p.Unread() == 0) {
    if (p.end) return 0;
    detail::rethrowOnce(p.err, "reading the remote file failed");
  }
  n = std::min(n, p.Unread());
  std::memcpy(out, p.buf.data() + p.pos, n);
  p.pos += n;
  if (p.pos == p.buf.size()) {
    p.buf.clear();
    p.pos = 0;
  } else if (p.pos >= p.buf.size() / 2) {
    p.buf.erase(0, p.pos);
    p.pos = 0;
  }
  const bool wake = p.waiting && p.Unread() <= ReadAhead / 2;
  if (wake) p.waiting = false;
  lock.unlock();
  if (wake) conn_->Wake();
  return n;
}

SftpWriter::SftpWriter(std::shared_ptr<detail::Connection> conn, std::shared_ptr<detail::WritePipe> pipe, FileInfo info)
    : conn_(std::move(conn)), pipe_(std::move(pipe)), info_(std::move(info)) {}

SftpWriter::~SftpWriter() {
  if (closed_) return;
  {
    std::lock_guard lock(pipe_->mu);
    if (pipe_->done) return;
    pipe_->cancelled = true;
  }
  conn_->Wake();
}



void SftpWriter::Abort() {
  {
    std::lock_guard lock(pipe_->mu);
    if (pipe_->done) return;
    pipe_->cancelled = true;
  }
  pipe_->cv.notify_all();
  conn_->Wake();
}

void SftpWriter::Write(std::string_view data) {
  auto& p = *pipe_;
  while (!data.empty()) {
    std::unique_lock lock(p.mu);
    if (!p.cv.wait_for(lock, IoTimeout(),
                       [&p] { return p.err || p.done || p.cancelled || p.Unread() < WriteBehind; })) {
      lock.unlock();
      throw conn_->TimedOut();
    }
    if (p.err) detail::rethrowOnce(p.err, "writing the remote file failed");
    if (p.cancelled) throw SshError(kAborted);
    if (p.done) throw SshError("the remote file is closed");
    if (p.pos > 0) {
      p.buf.erase(0, p.pos);
      p.pos = 0;
    }
    const auto n = std::min(data.size(), WriteBehind - p.Unread());
    p.buf.append(data.substr(0, n));
    data.remove_prefix(n);
    const bool wakeOp = p.waiting;
    p.waiting = false;
    lock.unlock();
    if (wakeOp) conn_->Wake();
  }
}

void SftpWriter::Close() {
  auto& p = *pipe_;
  {
    std::lock_guard lock(p.mu);
    if (closed_) return;
    p.closing = true;
  }
  closed_ = true;
  conn_->Wake();
  std::unique_lock lock(p.mu);
  if (!p.cv.wait_for(lock, IoTimeout(), [&p] { return p.done || p.err; })) {
    lock.unlock();
    throw conn_->TimedOut();
  }
  if (p.err) detail::rethrowOnce(p.err, "writing the remote file failed");
  if (p.cancelled) throw SshError(kAborted);
}

std::unique_ptr<SftpReader> SftpCli::OpenReader(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  auto pipe = std::make_shared<detail::ReadPipe>();
  auto info = detail::EnqueueAndWait<FileInfo>(*conn_, state_,
                                               std::make_unique<detail::ReadOp>(*state_, path, offset, length, pipe));
  return std::make_unique<SftpReader>(conn_, std::move(pipe), std::move(info));
}

std::unique_ptr<SftpWriter> SftpCli::OpenWriter(const std::string& path) {
  return openWriter(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
}

std::unique_ptr<SftpWriter> SftpCli::CreateWriter(const std::string& path, std::uint32_t mode) {
  return openWriter(path, O_RDWR | O_CREAT | O_EXCL, mode);
}

std::unique_ptr<SftpWriter> SftpCli::openWriter(const std::string& path, int flags, std::uint32_t mode) {
  auto pipe = std::make_shared<detail::WritePipe>();
  auto info = detail::EnqueueAndWait<FileInfo>(
      *conn_, state_, std::make_unique<detail::WriteOp>(*state_, path, flags, static_cast<mode_t>(mode), pipe));
  return std::make_unique<SftpWriter>(conn_, std::move(pipe), std::move(info));
}

void SftpCli::Replace(const std::string& from, const std::string& to) {
  auto result = std::make_shared<detail::Handoff<void>>();
  conn_->Call([state = state_, from, to, result] { state->Enqueue(detail::NewReplace(*state, from, to, result)); });
  conn_->Await(*result);
}

}  // namespace machine
