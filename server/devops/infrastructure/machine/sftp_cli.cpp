#include "server/devops/infrastructure/machine/sftp_cli.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "server/devops/infrastructure/machine/connection.hpp"

namespace machine {

namespace detail {

namespace {

using Progress = Activity::Progress;
using Op = SftpError::Op;

// Read requests in flight in one round of a pipelined read.
constexpr int kReadDepth = 16;
// Directory entries taken in one step of a listing.
constexpr int kListBatch = 64;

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

const char* statusText(int code) {
  switch (code) {
    case SSH_FX_EOF: return "End of file";
    case SSH_FX_NO_SUCH_FILE: return "No such file";
    case SSH_FX_PERMISSION_DENIED: return "Permission denied";
    case SSH_FX_FAILURE: return "Failure";
    case SSH_FX_BAD_MESSAGE: return "Bad message";
    case SSH_FX_NO_CONNECTION: return "No connection";
    case SSH_FX_CONNECTION_LOST: return "Connection lost";
    case SSH_FX_OP_UNSUPPORTED: return "Operation unsupported";
    case SSH_FX_INVALID_HANDLE: return "Invalid handle";
    case SSH_FX_NO_SUCH_PATH: return "No such path";
    case SSH_FX_FILE_ALREADY_EXISTS: return "File already exists";
    case SSH_FX_WRITE_PROTECT: return "Write protected";
    case SSH_FX_NO_MEDIA: return "No media";
    default: return nullptr;
  }
}

std::string baseName(const std::string& path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? path : "/";
  auto start = path.find_last_of('/', end);
  return path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

FileType typeOf(const sftp_attributes_struct& attr) {
  switch (attr.type) {
    case SSH_FILEXFER_TYPE_REGULAR: return FileType::File;
    case SSH_FILEXFER_TYPE_DIRECTORY: return FileType::Directory;
    case SSH_FILEXFER_TYPE_SYMLINK: return FileType::Symlink;
    default: break;
  }
  switch (attr.permissions & S_IFMT) {
    case S_IFREG: return FileType::File;
    case S_IFDIR: return FileType::Directory;
    case S_IFLNK: return FileType::Symlink;
    default: return FileType::Other;
  }
}

FileInfo toInfo(const sftp_attributes_struct& attr, std::string name) {
  FileInfo info;
  info.Name = std::move(name);
  info.Size = attr.size;
  info.Type = typeOf(attr);
  info.Mode = attr.permissions;
  info.MTime = attr.mtime;
  return info;
}

}  // namespace

/// One queued SFTP request, run in steps on the owner thread.
class SftpOp {
 public:
  virtual ~SftpOp() = default;
  /// One step; Done once the result has been delivered.
  virtual Progress Step(sftp_session sftp) = 0;
  virtual void Fail(std::exception_ptr err) = 0;
  /// Requests of this operation are in flight: it must keep the channel to
  /// itself until it has taken their answers (libssh gives an answer read
  /// by another request's wait to nobody).
  bool InFlight = false;
};

/// The SFTP session and its queue of requests. Only the request at the front
/// runs; after each step it goes to the back unless it has answers pending.
class SftpState : public Activity {
 public:
  SftpState(Connection& conn, sftp_session sftp) : conn_(conn), sftp_(sftp) {}

  Progress Step() override {
    if (ops_.empty()) return Progress::Idle;
    auto progress = Progress::Done;
    std::exception_ptr err;
    try {
      progress = ops_.front()->Step(sftp_);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) ops_.front()->Fail(std::move(err));  // after the catch: see handoff.hpp
    if (progress == Progress::Done) {
      ops_.pop_front();
      return ops_.empty() ? Progress::Idle : Progress::Busy;
    }
    if (!ops_.front()->InFlight && ops_.size() > 1) {
      ops_.push_back(std::move(ops_.front()));
      ops_.pop_front();
      return Progress::Busy;
    }
    return progress;
  }

  void Abort(const std::string& why) override {
    for (auto& op : ops_) op->Fail(std::make_exception_ptr(ConnectionBroken(why)));
    ops_.clear();
    if (sftp_) sftp_free(sftp_);
    sftp_ = nullptr;
  }

  void Enqueue(std::unique_ptr<SftpOp> op) {
    if (!sftp_) throw SshError("the SFTP client is closed");
    ops_.push_back(std::move(op));
  }

  /// Raises the failure of the last request on path.
  [[noreturn]] void Failed(Op op, const std::string& path) {
    if (!conn_.Alive()) throw conn_.Broken(ssh_get_error(conn_.Raw()));
    const int code = sftp_get_error(sftp_);
    const char* text = statusText(code);
    throw SftpError(op, path, code, text ? text : ssh_get_error(conn_.Raw()));
  }

 private:
  Connection& conn_;
  sftp_session sftp_;
  std::deque<std::unique_ptr<SftpOp>> ops_;
};

namespace {

/// An operation given as a step function Progress(Handoff<R>&, sftp_session)
/// that sets the result on its last step.
template <class R, class F>
class StepOp : public SftpOp {
 public:
  explicit StepOp(F step) : step_(std::move(step)) {}
  Progress Step(sftp_session sftp) override { return step_(*result, sftp); }
  void Fail(std::exception_ptr err) override { result->Fail(std::move(err)); }
  const std::shared_ptr<Handoff<R>> result = std::make_shared<Handoff<R>>();

 private:
  F step_;
};

template <class R, class Operation>
R enqueueAndWait(Connection& conn, const std::shared_ptr<SftpState>& state, std::unique_ptr<Operation> op) {
  auto result = op->result;
  conn.Call([&state, &op]() mutable { state->Enqueue(std::move(op)); });
  return result->Take();
}

template <class R, class F>
R runSteps(Connection& conn, const std::shared_ptr<SftpState>& state, F step) {
  return enqueueAndWait<R>(conn, state, std::make_unique<StepOp<R, F>>(std::move(step)));
}

/// A request answered in one round trip: fn(sftp) -> R.
template <class R, class F>
R runOnce(Connection& conn, const std::shared_ptr<SftpState>& state, F fn) {
  return runSteps<R>(conn, state, [fn = std::move(fn)](Handoff<R>& result, sftp_session sftp) mutable {
    if constexpr (std::is_void_v<R>) {
      fn(sftp);
      result.Set();
    } else {
      result.Set(fn(sftp));
    }
    return Progress::Done;
  });
}

FilePtr openFile(SftpState& st, sftp_session sftp, const std::string& path, int flags, mode_t mode) {
  FilePtr file(sftp_open(sftp, path.c_str(), flags, mode));
  if (!file) st.Failed(Op::Open, path);
  return file;
}

FileInfo openedFileInfo(SftpState& st, sftp_file file, const std::string& path) {
  AttrPtr attr(sftp_fstat(file));
  if (!attr) st.Failed(Op::Stat, path);
  auto info = toInfo(*attr, baseName(path));
  if (info.Type == FileType::Directory) throw SftpError(Op::IsDirectory, path, 0, "Is a directory");
  return info;
}

/// A pipelined read: rounds of up to kReadDepth requests, each round's
/// answers taken in order before the next round (or another request) starts.
class ReadOp : public SftpOp {
 public:
  ReadOp(SftpState& st, std::string path, std::uint64_t offset, std::uint64_t length)
      : st_(st), path_(std::move(path)), next_(offset),
        end_(length > SftpCli::ToEnd - offset ? SftpCli::ToEnd : offset + length) {}

  Progress Step(sftp_session sftp) override {
    if (!file_) {
      file_ = openFile(st_, sftp, path_, O_RDONLY, 0);
      result_.Info = openedFileInfo(st_, file_.get(), path_);
      // Room for the expected bytes (and the answer at the end of the file)
      // up front: growing a large buffer step by step would copy it on the
      // owner thread, stalling everything else on the connection.
      if (result_.Info.Size > next_) result_.Data.reserve(std::min(result_.Info.Size, end_) - next_ + SftpCli::MaxPacket);
      sftp_file_set_nonblocking(file_.get());
      return Progress::Busy;
    }
    if (pending_.empty()) {
      if (eof_ || next_ >= end_) {
        file_.reset();
        result->Set(std::move(result_));
        return Progress::Done;
      }
      startRound();
    }
    bool progressed = false;
    while (!pending_.empty()) {
      if (!takeAnswer(pending_.front())) break;
      pending_.pop_front();
      progressed = true;
    }
    if (pending_.empty()) {
      InFlight = false;
      skipRest_ = false;
      return Progress::Busy;
    }
    return progressed ? Progress::Busy : Progress::Idle;
  }

  void Fail(std::exception_ptr err) override { result->Fail(std::move(err)); }

  const std::shared_ptr<Handoff<FileContent>> result = std::make_shared<Handoff<FileContent>>();

 private:
  struct Request {
    uint32_t id;
    std::uint64_t offset;
    uint32_t length;
  };

  void startRound() {
    for (int i = 0; i < kReadDepth && next_ < end_; ++i) {
      const auto len = static_cast<uint32_t>(std::min<std::uint64_t>(SftpCli::MaxPacket, end_ - next_));
      sftp_seek64(file_.get(), next_);
      const int id = sftp_async_read_begin(file_.get(), len);
      if (id < 0) st_.Failed(Op::Read, path_);
      pending_.push_back({static_cast<uint32_t>(id), next_, len});
      InFlight = true;
      next_ += len;
    }
  }

  // Takes the answer to req when it has arrived; false when it has not yet.
  bool takeAnswer(const Request& req) {
    // The offset also clears the file's end-of-file mark, so that every
    // answer of the round is taken, also those past the end.
    sftp_seek64(file_.get(), req.offset);
    std::string& data = result_.Data;
    const auto at = data.size();
    char* into = nullptr;
    if (skipRest_) {
      dropped_.resize(req.length);
      into = dropped_.data();
    } else {
      data.resize(at + req.length);
      into = data.data() + at;
    }
    const int n = sftp_async_read(file_.get(), into, req.length, req.id);
    if (!skipRest_) data.resize(at + static_cast<std::size_t>(std::max(n, 0)));
    if (n == SSH_AGAIN) return false;
    if (n < 0) st_.Failed(Op::Read, path_);
    if (skipRest_) return true;
    if (n == 0) {
      eof_ = true;
      skipRest_ = true;
    } else if (static_cast<uint32_t>(n) < req.length) {
      // A short answer: the later answers of this round do not follow on;
      // ask again from here in the next round.
      skipRest_ = true;
      next_ = req.offset + static_cast<std::uint64_t>(n);
    }
    return true;
  }

  SftpState& st_;
  const std::string path_;
  std::uint64_t next_;
  const std::uint64_t end_;
  FilePtr file_;
  FileContent result_;
  std::deque<Request> pending_;
  bool eof_ = false;
  bool skipRest_ = false;  // the rest of this round's answers are dropped
  std::string dropped_;    // where they go
};

}  // namespace

}  // namespace detail

using detail::Progress;
using detail::SftpState;
using detail::runOnce;
using detail::runSteps;
using Op = SftpError::Op;

std::shared_ptr<SftpCli> SftpCli::Open(const std::shared_ptr<detail::Connection>& conn) {
  auto state = conn->Call([&c = *conn]() -> std::shared_ptr<SftpState> {
    sftp_session sftp = sftp_new(c.Raw());
    if (!sftp) {
      const std::string why = ssh_get_error(c.Raw());
      if (!c.Alive()) throw c.Broken(why);
      throw SshError(fmt::format("cannot open the SFTP channel of machine {}: {}", Describe(c.Info()), why));
    }
    if (sftp_init(sftp) != SSH_OK) {
      const std::string why = ssh_get_error(c.Raw());
      sftp_free(sftp);
      if (!c.Alive()) throw c.Broken(why);
      throw SshError(fmt::format("cannot start SFTP on machine {}: {}", Describe(c.Info()), why));
    }
    auto st = std::make_shared<SftpState>(c, sftp);
    c.Add(st);
    return st;
  });
  return std::make_shared<SftpCli>(conn, std::move(state));
}

SftpCli::SftpCli(std::shared_ptr<detail::Connection> conn, std::shared_ptr<detail::SftpState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

std::vector<FileInfo> SftpCli::ReadDir(const std::string& path) {
  detail::DirPtr dir;
  std::vector<FileInfo> entries;
  return runSteps<std::vector<FileInfo>>(
      *conn_, state_,
      [st = state_.get(), &path, dir = std::move(dir), entries = std::move(entries)](
          detail::Handoff<std::vector<FileInfo>>& result, sftp_session sftp) mutable {
        if (!dir) {
          dir.reset(sftp_opendir(sftp, path.c_str()));
          if (!dir) st->Failed(Op::List, path);
          return Progress::Busy;
        }
        for (int i = 0; i < detail::kListBatch; ++i) {
          detail::AttrPtr attr(sftp_readdir(sftp, dir.get()));
          if (!attr) {
            if (!sftp_dir_eof(dir.get())) st->Failed(Op::List, path);
            dir.reset();
            result.Set(std::move(entries));
            return Progress::Done;
          }
          std::string name = attr->name ? attr->name : "";
          if (name == "." || name == "..") continue;
          entries.push_back(detail::toInfo(*attr, std::move(name)));
        }
        return Progress::Busy;
      });
}

FileInfo SftpCli::Stat(const std::string& path) {
  return runOnce<FileInfo>(*conn_, state_, [st = state_.get(), &path](sftp_session sftp) {
    detail::AttrPtr attr(sftp_stat(sftp, path.c_str()));
    if (!attr) st->Failed(Op::Stat, path);
    return detail::toInfo(*attr, detail::baseName(path));
  });
}

FileInfo SftpCli::Lstat(const std::string& path) {
  return runOnce<FileInfo>(*conn_, state_, [st = state_.get(), &path](sftp_session sftp) {
    detail::AttrPtr attr(sftp_lstat(sftp, path.c_str()));
    if (!attr) st->Failed(Op::Stat, path);
    return detail::toInfo(*attr, detail::baseName(path));
  });
}

FileContent SftpCli::ReadFile(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  return detail::enqueueAndWait<FileContent>(*conn_, state_,
                                             std::make_unique<detail::ReadOp>(*state_, path, offset, length));
}

void SftpCli::WriteFile(const std::string& path, std::string_view data) {
  detail::FilePtr file;
  std::size_t done = 0;
  runSteps<void>(*conn_, state_,
                 [st = state_.get(), &path, data, file = std::move(file), done](detail::Handoff<void>& result,
                                                                                 sftp_session sftp) mutable {
                   if (!file) {
                     file = detail::openFile(*st, sftp, path, O_RDWR | O_CREAT | O_TRUNC, 0644);
                     detail::openedFileInfo(*st, file.get(), path);
                     return Progress::Busy;
                   }
                   if (done < data.size()) {
                     const auto n = std::min<std::size_t>(MaxPacket, data.size() - done);
                     if (sftp_write(file.get(), data.data() + done, n) != static_cast<ssize_t>(n)) {
                       st->Failed(Op::Write, path);
                     }
                     done += n;
                     return Progress::Busy;
                   }
                   if (sftp_close(file.release()) != SSH_NO_ERROR) st->Failed(Op::Close, path);
                   result.Set();
                   return Progress::Done;
                 });
}

void SftpCli::CreateFile(const std::string& path, std::uint32_t mode) {
  runOnce<void>(*conn_, state_, [st = state_.get(), &path, mode](sftp_session sftp) {
    auto file = detail::openFile(*st, sftp, path, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (sftp_close(file.release()) != SSH_NO_ERROR) st->Failed(Op::Close, path);
  });
}

void SftpCli::Mkdir(const std::string& path, std::uint32_t mode) {
  runOnce<void>(*conn_, state_, [st = state_.get(), &path, mode](sftp_session sftp) {
    if (sftp_mkdir(sftp, path.c_str(), mode) != 0) st->Failed(Op::Mkdir, path);
  });
}

void SftpCli::Remove(const std::string& path) {
  runOnce<void>(*conn_, state_, [st = state_.get(), &path](sftp_session sftp) {
    if (sftp_unlink(sftp, path.c_str()) != 0) st->Failed(Op::Remove, path);
  });
}

void SftpCli::RemoveDir(const std::string& path) {
  runOnce<void>(*conn_, state_, [st = state_.get(), &path](sftp_session sftp) {
    if (sftp_rmdir(sftp, path.c_str()) != 0) st->Failed(Op::Remove, path);
  });
}

void SftpCli::Rename(const std::string& from, const std::string& to) {
  runOnce<void>(*conn_, state_, [st = state_.get(), &from, &to](sftp_session sftp) {
    if (sftp_rename(sftp, from.c_str(), to.c_str()) != 0) st->Failed(Op::Rename, from + " -> " + to);
  });
}

}  // namespace machine
