// The requests that go past libssh's request queue: streamed reads and
// writes of remote files (SftpReader, SftpWriter), the rename that replaces
// its target, and the taking of answers a failed request left behind.
//
// libssh 0.10 has no way to keep writes in flight (sftp_write waits for each
// answer), its asynchronous reads cannot share the channel with other
// requests, and it knows no posix-rename. So these operations send their
// requests themselves and take their answers off the channel themselves;
// opening and closing a file still go through libssh. While any such request
// is in flight its operation keeps the channel to itself (InFlight), so no
// libssh request reads its answers; when other requests wait, a transfer
// lets its requests in flight run out and gives way.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>

#include "server/devops/infrastructure/machine/io_timeout.hpp"
#include "server/devops/infrastructure/machine/sftp_queue.hpp"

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
// Bytes taken off the channel in one step at most, so that one transfer does
// not hold up the connection's other channels, and in one read.
constexpr std::size_t kReceivePerStep = 1u << 20;
constexpr std::size_t kReceivePerRead = 256u << 10;
// The largest answer accepted: a data answer of MaxPacket bytes and headers,
// with room to spare.
constexpr std::uint32_t kMaxAnswer = 256u * 1024;

void putU32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

void putU64(std::string& out, std::uint64_t v) {
  putU32(out, static_cast<std::uint32_t>(v >> 32));
  putU32(out, static_cast<std::uint32_t>(v));
}

void putString(std::string& out, std::string_view v) {
  putU32(out, static_cast<std::uint32_t>(v.size()));
  out.append(v);
}

std::uint32_t getU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

/// A reader of the fields of one answer; a field past the end throws.
class Fields {
 public:
  explicit Fields(std::string_view body) : rest_(body) {}
  std::uint32_t U32() {
    need(4);
    const auto v = getU32(rest_.data());
    rest_.remove_prefix(4);
    return v;
  }
  std::string_view String() {
    const auto n = U32();
    need(n);
    const auto s = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return s;
  }

 private:
  void need(std::size_t n) const {
    if (rest_.size() < n) throw SshError("malformed SFTP answer");
  }
  std::string_view rest_;
};

/// The SFTP packets an operation sends and takes itself on the session's
/// channel. Request ids come from the session's own counter, so they never
/// clash with those of libssh's requests. Bytes of an answer not yet whole
/// stay with the session (SftpState::RawInput) for whoever reads next.
class RawPackets {
 public:
  RawPackets(SftpState& st, sftp_session sftp) : st_(st), sftp_(sftp) {}
  RawPackets(SftpState& st, sftp_session sftp, sftp_file file)
      : st_(st), sftp_(sftp), handle_(static_cast<const char*>(ssh_string_data(file->handle)),
                                      ssh_string_len(file->handle)) {}

  /// Starts a request on the file: its length, type, id and the file's
  /// handle; the caller appends the rest and passes it to Send.
  std::string Begin(std::uint8_t type, std::uint32_t restLength, std::uint32_t& id) {
    return Begin(type, handle_, restLength, id);
  }
  /// Starts a request whose first field is the string first.
  std::string Begin(std::uint8_t type, std::string_view first, std::uint32_t restLength, std::uint32_t& id) {
    id = ++sftp_->id_counter;
    std::string packet;
    packet.reserve(4 + 1 + 4 + 4 + first.size() + restLength);
    putU32(packet, static_cast<std::uint32_t>(1 + 4 + 4 + first.size() + restLength));
    packet.push_back(static_cast<char>(type));
    putU32(packet, id);
    putString(packet, first);
    return packet;
  }

  /// Whether the channel's window takes n more bytes now.
  bool Room(std::size_t n) const { return ssh_channel_window_size(sftp_->channel) >= n; }

  void Send(const std::string& packet) {
    if (ssh_channel_write(sftp_->channel, packet.data(), static_cast<std::uint32_t>(packet.size())) !=
        static_cast<int>(packet.size())) {
      lost();
    }
  }

  /// Calls on(type, id, body) for each whole answer that has arrived; true
  /// when there was one. An answer counts as taken once on was called, even
  /// when on throws.
  template <class F>
  bool Receive(F on) {
    auto& in = st_.RawInput();
    bool got = false;
    std::size_t taken = 0;
    while (taken < kReceivePerStep) {
      const int avail = ssh_channel_poll(sftp_->channel, 0);
      if (avail == SSH_EOF || avail == SSH_ERROR) lost();
      if (avail <= 0) break;
      const auto want = std::min(static_cast<std::size_t>(avail), kReceivePerRead);
      const auto at = in.size();
      in.resize(at + want);
      const int n = ssh_channel_read_nonblocking(sftp_->channel, in.data() + at, static_cast<std::uint32_t>(want), 0);
      if (n < 0) {
        in.resize(at);
        lost();
      }
      in.resize(at + static_cast<std::size_t>(n));
      if (n == 0) break;
      taken += static_cast<std::size_t>(n);
      std::size_t pos = 0;
      struct Consumed {
        std::string& in;
        const std::size_t& pos;
        ~Consumed() { in.erase(0, pos); }
      } consumed{in, pos};
      while (in.size() - pos >= 4) {
        const auto len = getU32(in.data() + pos);
        if (len < 5 || len > kMaxAnswer) throw SshError("malformed SFTP answer");
        if (in.size() - pos - 4 < len) break;
        const char* p = in.data() + pos + 4;
        pos += 4 + len;
        got = true;
        on(static_cast<std::uint8_t>(p[0]), getU32(p + 1), std::string_view(p + 5, len - 5));
      }
    }
    return got;
  }

 private:
  [[noreturn]] void lost() {
    if (!st_.Conn().Alive()) throw st_.Conn().Broken(ssh_get_error(st_.Conn().Raw()));
    throw SshError(std::string("the SFTP channel failed: ") + ssh_get_error(st_.Conn().Raw()));
  }

  SftpState& st_;
  sftp_session sftp_;
  const std::string handle_;
};

/// The error of a status answer.
std::exception_ptr statusError(Op op, const std::string& path, std::string_view body) {
  Fields f(body);
  const auto code = f.U32();
  std::string text;
  try {
    text = std::string(f.String());
  } catch (const SshError&) {
  }
  if (text.empty()) text = StatusText(static_cast<int>(code)) ? StatusText(static_cast<int>(code)) : "Failure";
  return std::make_exception_ptr(SftpError(op, path, static_cast<int>(code), text));
}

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
/// WritePipe) shares: the file opened on the first step and its attributes
/// handed over, the requests' packets, and how the op's end or failure
/// reaches the other side of the pipe.
template <class Pipe>
class PipeOp : public SftpOp {
 public:
  const std::shared_ptr<Handoff<FileInfo>> result = std::make_shared<Handoff<FileInfo>>();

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

 protected:
  PipeOp(SftpState& st, std::string path, std::shared_ptr<Pipe> pipe)
      : st_(st), path_(std::move(path)), pipe_(std::move(pipe)) {}

  /// Opens the file on the first step (true then: that step is over).
  bool open(sftp_session sftp, int flags, mode_t mode) {
    if (file_) return false;
    file_ = OpenFile(st_, sftp, path_, flags, mode);
    auto info = OpenedFileInfo(st_, file_.get(), path_);
    raw_.emplace(st_, sftp, file_.get());
    opened_ = true;
    result->Set(std::move(info));
    return true;
  }

  /// Hands the op's end to the pipe: its failure, if any, as the pipe's error.
  void finish() {
    {
      std::lock_guard lock(pipe_->mu);
      const bool failed = failure_ != nullptr;
      if (failed && !pipe_->err) pipe_->err = std::move(failure_);
      ended(failed);
    }
    pipe_->cv.notify_all();
  }

  /// What the op's end means for the pipe, besides its error; under the
  /// pipe's lock.
  virtual void ended(bool failed) = 0;

  SftpState& st_;
  const std::string path_;
  const std::shared_ptr<Pipe> pipe_;
  FilePtr file_;
  std::optional<RawPackets> raw_;
  bool opened_ = false;
  std::size_t round_ = kDepth;
  std::exception_ptr failure_;
};

/// A pipelined read of [offset, offset + length) into a ReadPipe.
class ReadOp : public PipeOp<ReadPipe> {
 public:
  ReadOp(SftpState& st, std::string path, std::uint64_t offset, std::uint64_t length, std::shared_ptr<ReadPipe> pipe)
      : PipeOp(st, std::move(path), std::move(pipe)), next_(offset),
        end_(length > SftpCli::ToEnd - offset ? SftpCli::ToEnd : offset + length) {}

  Progress Step(sftp_session sftp) override {
    if (open(sftp, O_RDONLY, 0)) return Progress::Busy;
    bool progressed = raw_->Receive([this](std::uint8_t type, std::uint32_t id, std::string_view body) {
      answer(type, id, body);
    });
    std::unique_lock lock(pipe_->mu);
    if (failure_ || pipe_->cancelled || (eof_ && pending_.empty()) || (next_ >= end_ && pending_.empty())) {
      if (!pending_.empty()) return progressed ? Progress::Busy : Progress::Idle;
      lock.unlock();
      file_.reset();
      finish();
      return Progress::Done;
    }
    if (pending_.empty()) {
      round_ = kDepth;
      skipping_ = false;
    }
    while (pending_.size() < kDepth && next_ < end_ && !eof_ && !skipping_ && (!Contended || round_ > 0)) {
      const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(SftpCli::MaxPacket, end_ - next_));
      if (pipe_->Unread() + inFlight_ + len > SftpReader::ReadAhead) {
        pipe_->waiting = true;
        break;
      }
      std::uint32_t id = 0;
      auto packet = raw_->Begin(SSH_FXP_READ, 8 + 4, id);
      putU64(packet, next_);
      putU32(packet, len);
      raw_->Send(packet);
      pending_.push_back(Request{id, next_, len, false, 0, {}});
      inFlight_ += len;
      next_ += len;
      --round_;
      progressed = true;
    }
    InFlight = !pending_.empty();
    return progressed ? Progress::Busy : Progress::Idle;
  }

  std::vector<std::uint32_t> Outstanding() const override {
    std::vector<std::uint32_t> ids;
    for (const auto& r : pending_)
      if (!r.answered) ids.push_back(r.id);
    return ids;
  }

 private:
  struct Request {
    std::uint32_t id;
    std::uint64_t offset;
    std::uint32_t length;
    bool answered = false;
    std::uint8_t type = 0;
    std::string body;  // kept when it arrived ahead of an earlier answer
  };

  void answer(std::uint8_t type, std::uint32_t id, std::string_view body) {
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
    } else if (type == SSH_FXP_STATUS && Fields(body).U32() == SSH_FX_EOF) {
      eof_ = true;
      skipping_ = true;
    } else if (type == SSH_FXP_STATUS) {
      failure_ = statusError(Op::Read, path_, body);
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
      : PipeOp(st, std::move(path), std::move(pipe)), flags_(flags), mode_(mode) {}

  Progress Step(sftp_session sftp) override {
    if (open(sftp, flags_, mode_)) return Progress::Busy;
    bool progressed = raw_->Receive([this](std::uint8_t type, std::uint32_t id, std::string_view body) {
      auto it = std::find(pending_.begin(), pending_.end(), id);
      if (it == pending_.end()) throw SshError("SFTP answer to no request of the transfer");
      pending_.erase(it);
      if (type != SSH_FXP_STATUS) throw SshError("unexpected SFTP answer to a write");
      if (Fields(body).U32() != SSH_FX_OK && !failure_) failure_ = statusError(Op::Write, path_, body);
    });
    std::unique_lock lock(pipe_->mu);
    if (failure_ || pipe_->cancelled) {
      if (!pending_.empty()) return progressed ? Progress::Busy : Progress::Idle;
      lock.unlock();
      file_.reset();
      finish();
      return Progress::Done;
    }
    if (pending_.empty()) round_ = kDepth;
    bool took = false;
    while (pending_.size() < kDepth && (!Contended || round_ > 0)) {
      const auto len = std::min<std::size_t>(SftpCli::MaxPacket, pipe_->Unread());
      if (len == 0 || (len < SftpCli::MaxPacket && !pipe_->closing)) {
        pipe_->waiting = !pipe_->closing;
        break;
      }
      if (!raw_->Room(len + 64)) break;  // the window opens again as the server takes the data
      std::uint32_t id = 0;
      auto packet = raw_->Begin(SSH_FXP_WRITE, 8 + 4 + static_cast<std::uint32_t>(len), id);
      putU64(packet, offset_);
      putU32(packet, static_cast<std::uint32_t>(len));
      packet.append(pipe_->buf, pipe_->pos, len);
      pipe_->pos += len;
      took = true;
      raw_->Send(packet);
      pending_.push_back(id);
      offset_ += len;
      --round_;
      progressed = true;
    }
    const bool allSent = pipe_->closing && pipe_->Unread() == 0;
    lock.unlock();
    if (took) pipe_->cv.notify_all();
    if (allSent && pending_.empty()) {
      if (sftp_close(file_.release()) != SSH_NO_ERROR && !failure_) {
        try {
          st_.Failed(Op::Close, path_);
        } catch (...) {
          failure_ = std::current_exception();
        }
      }
      finish();
      return Progress::Done;
    }
    InFlight = !pending_.empty();
    return progressed ? Progress::Busy : Progress::Idle;
  }

  std::vector<std::uint32_t> Outstanding() const override { return {pending_.begin(), pending_.end()}; }

 private:
  void ended(bool) override { pipe_->done = true; }

  const int flags_;
  const mode_t mode_;
  std::deque<std::uint32_t> pending_;
  std::uint64_t offset_ = 0;
};

/// Takes the answers to the given requests of a failed operation and drops
/// them, then lets the operation go: it may hold an open file, whose close
/// through libssh would read (and keep) the answers still to come.
class DrainOp : public SftpOp {
 public:
  DrainOp(SftpState& st, sftp_session sftp, std::vector<std::uint32_t> ids, std::unique_ptr<SftpOp> failed)
      : raw_(st, sftp), ids_(std::move(ids)), failed_(std::move(failed)) {
    InFlight = true;
    Drains = true;
  }

  Progress Step(sftp_session) override {
    const bool progressed = raw_.Receive([this](std::uint8_t, std::uint32_t id, std::string_view) {
      const auto it = std::find(ids_.begin(), ids_.end(), id);
      if (it == ids_.end()) throw SshError("SFTP answer to no request");
      ids_.erase(it);
    });
    if (!ids_.empty()) return progressed ? Progress::Busy : Progress::Idle;
    failed_.reset();
    return Progress::Done;
  }
  void Fail(std::exception_ptr) override {}
  std::vector<std::uint32_t> Outstanding() const override { return ids_; }

 private:
  RawPackets raw_;
  std::vector<std::uint32_t> ids_;
  std::unique_ptr<SftpOp> failed_;
};

constexpr const char* kPosixRename = "posix-rename@openssh.com";

/// Renames from to to, replacing what is at to.
class ReplaceOp : public SftpOp {
 public:
  ReplaceOp(SftpState& st, std::string from, std::string to, std::shared_ptr<Handoff<void>> result)
      : st_(st), from_(std::move(from)), to_(std::move(to)), result_(std::move(result)) {}

  Progress Step(sftp_session sftp) override {
    if (!raw_) {
      if (sftp_extension_supported(sftp, kPosixRename, "1") == 0) {
        // Without the extension a rename does not replace: remove first.
        if (sftp_unlink(sftp, to_.c_str()) != 0 && sftp_get_error(sftp) != SSH_FX_NO_SUCH_FILE) {
          st_.Failed(Op::Rename, from_ + " -> " + to_);
        }
        if (sftp_rename(sftp, from_.c_str(), to_.c_str()) != 0) st_.Failed(Op::Rename, from_ + " -> " + to_);
        result_->Set();
        return Progress::Done;
      }
      raw_.emplace(st_, sftp);
      const std::string_view name(kPosixRename);
      auto packet = raw_->Begin(SSH_FXP_EXTENDED, name, static_cast<std::uint32_t>(8 + from_.size() + to_.size()), id_);
      putString(packet, from_);
      putString(packet, to_);
      raw_->Send(packet);
      InFlight = true;
      return Progress::Idle;
    }
    bool answered = false;
    raw_->Receive([this, &answered](std::uint8_t type, std::uint32_t id, std::string_view body) {
      if (id != id_) throw SshError("SFTP answer to no request of the rename");
      if (type != SSH_FXP_STATUS) throw SshError("unexpected SFTP answer to a rename");
      answered = true;
      InFlight = false;
      if (Fields(body).U32() == SSH_FX_OK) {
        result_->Set();
      } else {
        result_->Fail(statusError(Op::Rename, from_ + " -> " + to_, body));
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
  const std::string from_, to_;
  const std::shared_ptr<Handoff<void>> result_;
  std::optional<RawPackets> raw_;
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

std::unique_ptr<SftpOp> NewDrain(SftpState& st, sftp_session sftp, std::vector<std::uint32_t> ids,
                                 std::unique_ptr<SftpOp> failed) {
  return std::make_unique<DrainOp>(st, sftp, std::move(ids), std::move(failed));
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
