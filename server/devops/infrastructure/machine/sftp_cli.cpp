/*
 * Carries out file operations on a remote machine over one SFTP channel of its shared SSH
 * connection. Most client calls wrap their libssh requests in a lambda, which becomes an operation
 * queued on the SftpState, and the caller gets the value or the exception back through a Handoff.
 * SftpState::Step advances the front operation a little at a time and rotates the queue, so a long
 * listing does not hold up the others. Whole-file reads and writes go through a reader or writer
 * instead. Libssh failures in the steps end in SftpState::Failed, which throws; Step catches that
 * and passes it to the operation.
 */
#include "server/devops/infrastructure/machine/sftp_cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "server/devops/infrastructure/machine/sftp_queue.hpp"

namespace machine {

namespace detail {

using Progress = Activity::Progress;
using Op = SftpError::Op;

namespace {

// Directory entries taken in one step of a listing.
constexpr int kListBatch = 64;

// The type the server states wins; only when it names none of these three is the type derived from
// the permission bits.
FileType typeOf(const sftp_attributes_struct& attr) {
  switch (attr.type) {
    case SSH_FILEXFER_TYPE_REGULAR: return FileType::File;
    case SSH_FILEXFER_TYPE_DIRECTORY: return FileType::Directory;
    case SSH_FILEXFER_TYPE_SYMLINK: return FileType::Symlink;
    default: return TypeOfMode(attr.permissions);
  }
}

/// An operation given as a step function Progress(Handoff<R>&, sftp_session)
/// that sets the result on its last step.
template <class R, class F>
class StepOp : public SftpOp {
 public:
  explicit StepOp(F step) : step_(std::move(step)) {}
  Progress Step(sftp_session sftp) override { return step_(*result, sftp); }
  void Fail(std::exception_ptr err) override { result->Fail(std::move(err)); }
  // Shared because the operation is destroyed once it leaves the queue, while the outcome must
  // stay readable for whoever holds a copy.
  const std::shared_ptr<Handoff<R>> result = std::make_shared<Handoff<R>>();

 private:
  F step_;
};

// The step function runs repeatedly until it returns Done, so whatever must survive between steps
// has to live in its captures. It must set the result before it returns Done.
template <class R, class F>
R runSteps(Connection& conn, const std::shared_ptr<SftpState>& state, F step) {
  return EnqueueAndWait<R>(conn, state, std::make_unique<StepOp<R, F>>(std::move(step)));
}

/// A request answered in one round trip: fn(sftp) -> R.
template <class R, class F>
R runOnce(Connection& conn, const std::shared_ptr<SftpState>& state, F fn) {
  return runSteps<R>(conn, state, [fn = std::move(fn)](Handoff<R>& result, sftp_session sftp) mutable {
    // A void fn has no value to hand over, yet the result must still be set. When fn throws,
    // neither Set runs, and SftpState::Step fails the result instead.
    if constexpr (std::is_void_v<R>) {
      fn(sftp);
      result.Set();
    } else {
      result.Set(fn(sftp));
    }
    return Progress::Done;
  });
}

}  // namespace

// Returns nullptr for a code not listed, which makes Failed fall back to libssh's own error text.
const char* StatusText(int code) {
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

// Only the file-type bits count: 0100644 masked with S_IFMT leaves 0100000, a regular file. A mode
// without type bits, such as 0644, gives Other.
FileType TypeOfMode(std::uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return FileType::File;
    case S_IFDIR: return FileType::Directory;
    case S_IFLNK: return FileType::Symlink;
    default: return FileType::Other;
  }
}

// Trailing slashes are ignored: for "/a/b//" end is 3 and start is 2, so one character from index
// 3 is taken, "b". A path of slashes alone gives "/", an empty one stays empty, and one without a
// slash is returned whole.
std::string BaseName(const std::string& path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? path : "/";
  auto start = path.find_last_of('/', end);
  return path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

FileInfo ToInfo(const sftp_attributes_struct& attr, std::string name) {
  FileInfo info;
  info.Name = std::move(name);
  info.Size = attr.size;
  info.Type = typeOf(attr);
  info.Mode = attr.permissions;
  info.MTime = attr.mtime;
  info.Uid = attr.uid;
  info.Gid = attr.gid;
  // Owner and group names can be null, and a std::string must not be assigned a null pointer.
  if (attr.owner) info.Owner = attr.owner;
  if (attr.group) info.Group = attr.group;
  return info;
}

// Runs one step of the front operation. Idle means the queue is empty or was aborted, Busy that
// there is more to do at once; otherwise the operation's own progress is passed on.
Progress SftpState::Step() {
  if (ops_.empty()) return Progress::Idle;
  auto progress = Progress::Done;
  std::exception_ptr err;
  // Set anew before each step, since operations may have joined or left the queue since the last
  // one.
  ops_.front()->Contended = ops_.size() > 1;
  try {
    progress = ops_.front()->Step(sftp_);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    auto& op = ops_.front();
    // Replies still owed to the failed operation, and its open handle, are collected here, before
    // the operation is failed and moved away.
    const auto due = op->InFlight ? op->Outstanding() : std::vector<std::uint32_t>{};
    auto handle = op->Handle();
    const bool drains = op->Drains;
    op->Fail(std::move(err));  // after the catch: see handoff.hpp
    if (drains) {
      // The channel cannot be read any more: closed first, so that closing
      // the files of the operations dropped with it does not wait on it.
      ssh_channel_close(channel_);
      Abort("the SFTP channel is out of step");
      return Progress::Idle;
    }
    if (!due.empty() || !handle.empty()) {
      // The drain takes the failed operation's slot at the front, so no other operation runs while
      // replies to the old requests are still due. The local variable is needed because op refers
      // to that same slot.
      auto failed = std::move(op);
      op = NewDrain(*this, due, std::move(handle), std::move(failed));
      return Progress::Busy;
    }
    progress = Progress::Done;
  }
  if (progress == Progress::Done) {
    ops_.pop_front();
    return ops_.empty() ? Progress::Idle : Progress::Busy;
  }
  // The front operation gives way only with no requests in flight, because the next one would
  // otherwise meet replies that are not its own. A queue of A, B becomes B, A, and Busy gives B
  // its turn.
  if (!ops_.front()->InFlight && ops_.size() > 1) {
    ops_.push_back(std::move(ops_.front()));
    ops_.pop_front();
    return Progress::Busy;
  }
  return progress;
}

// The operations are dropped before the session is freed, since destroying them may close files
// that need it. The channel goes with the session, so its pointer is only cleared. A null sftp_
// then makes Enqueue refuse new work and a repeated Abort harmless.
void SftpState::Abort(const std::string& why) {
  for (auto& op : ops_) op->Fail(std::make_exception_ptr(ConnectionBroken(why)));
  ops_.clear();
  if (sftp_) sftp_free(sftp_);
  sftp_ = nullptr;
  channel_ = nullptr;
}

void SftpState::Enqueue(std::unique_ptr<SftpOp> op) {
  if (!sftp_) throw SshError("the SFTP client is closed");
  ops_.push_back(std::move(op));
}

// Never returns normally; callers rely on this and use their pointers unchecked afterwards. Call
// it right after the failed request, while libssh still holds its error. A dead connection is
// tested first, as it makes requests fail too and must not be reported as a file error.
void SftpState::Failed(Op op, const std::string& path) {
  if (!conn_.Alive()) throw conn_.Broken(ssh_get_error(conn_.Raw()));
  const int code = sftp_get_error(sftp_);
  const char* text = StatusText(code);
  throw SftpError(op, path, code, text ? text : ssh_get_error(conn_.Raw()));
}

// The returned pointer is never null, because Failed throws when the open fails.
FilePtr OpenFile(SftpState& st, sftp_session sftp, const std::string& path, int flags, mode_t mode) {
  FilePtr file(sftp_open(sftp, path.c_str(), flags, mode));
  if (!file) st.Failed(Op::Open, path);
  return file;
}

std::shared_ptr<SftpState> SftpState::Start(Connection& c) {
  // The channel is opened here rather than by sftp_new so that requests sent
  // past libssh have it at hand; sftp_free frees it with the session.
  const auto notOpened = [&c](ssh_channel channel) {
    // The text is copied before the channel is freed, since libssh may change its error buffer.
    // Each path of this lambda throws, so the code after a call to it can count on valid pointers.
    const std::string why = ssh_get_error(c.Raw());
    if (channel) ssh_channel_free(channel);
    if (!c.Alive()) throw c.Broken(why);
    throw SshError(fmt::format("cannot open the SFTP channel of machine {}: {}", Describe(c.Info()), why));
  };
  ssh_channel channel = ssh_channel_new(c.Raw());
  if (!channel) notOpened(nullptr);
  if (ssh_channel_open_session(channel) != SSH_OK || ssh_channel_request_subsystem(channel, "sftp") != SSH_OK) {
    notOpened(channel);
  }
  sftp_session sftp = sftp_new_channel(c.Raw(), channel);
  if (!sftp) notOpened(channel);
  // From here on the session owns the channel, so a failure frees only the session; freeing the
  // channel as well would be a double free.
  if (sftp_init(sftp) != SSH_OK) {
    const std::string why = ssh_get_error(c.Raw());
    sftp_free(sftp);
    if (!c.Alive()) throw c.Broken(why);
    throw SshError(fmt::format("cannot start SFTP on machine {}: {}", Describe(c.Info()), why));
  }
  auto st = std::make_shared<SftpState>(c, sftp, channel);
  c.Add(st);
  return st;
}

}  // namespace detail

using detail::Progress;
using detail::SftpState;
using detail::runOnce;
using detail::runSteps;
using Op = SftpError::Op;

std::shared_ptr<SftpCli> SftpCli::Open(const std::shared_ptr<detail::Connection>& conn) {
  // Capturing the connection by reference works because Call returns the finished state, so the
  // lambda has run by then.
  auto state = conn->Call([&c = *conn] { return SftpState::Start(c); });
  return std::make_shared<SftpCli>(conn, std::move(state));
}

SftpCli::SftpCli(std::shared_ptr<detail::Connection> conn, std::shared_ptr<detail::SftpState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

// The first step opens the directory and each later one reads up to 64 entries. With 150 entries,
// "." and ".." included, that makes four steps: the open, 64, 64, then 22 and the end.
std::vector<FileInfo> SftpCli::ReadDir(const std::string& path) {
  detail::DirPtr dir;
  std::vector<FileInfo> entries;
  return runSteps<std::vector<FileInfo>>(
      *conn_, state_,
      [st = state_.get(), path, dir = std::move(dir), entries = std::move(entries)](
          detail::Handoff<std::vector<FileInfo>>& result, sftp_session sftp) mutable {
        if (!dir) {
          dir.reset(sftp_opendir(sftp, path.c_str()));
          if (!dir) st->Failed(Op::List, path);
          return Progress::Busy;
        }
        for (int i = 0; i < detail::kListBatch; ++i) {
          detail::AttrPtr attr(sftp_readdir(sftp, dir.get()));
          if (!attr) {
            // A null entry means either the end or an error, and only the end-of-directory flag
            // tells them apart. On an error the entries gathered so far are discarded.
            if (!sftp_dir_eof(dir.get())) st->Failed(Op::List, path);
            dir.reset();
            result.Set(std::move(entries));
            return Progress::Done;
          }
          std::string name = attr->name ? attr->name : "";
          if (name == "." || name == "..") continue;
          entries.push_back(detail::ToInfo(*attr, std::move(name)));
        }
        return Progress::Busy;
      });
}

// Follows symbolic links: the attributes are those of the target, while the name still comes from
// the given path.
FileInfo SftpCli::Stat(const std::string& path) {
  return runOnce<FileInfo>(*conn_, state_, [st = state_.get(), path](sftp_session sftp) {
    detail::AttrPtr attr(sftp_stat(sftp, path.c_str()));
    if (!attr) st->Failed(Op::Stat, path);
    return detail::ToInfo(*attr, detail::BaseName(path));
  });
}

// Describes a symbolic link itself instead of its target.
FileInfo SftpCli::Lstat(const std::string& path) {
  return runOnce<FileInfo>(*conn_, state_, [st = state_.get(), path](sftp_session sftp) {
    detail::AttrPtr attr(sftp_lstat(sftp, path.c_str()));
    if (!attr) st->Failed(Op::Stat, path);
    return detail::ToInfo(*attr, detail::BaseName(path));
  });
}

std::string SftpCli::ReadLink(const std::string& path) {
  return runOnce<std::string>(*conn_, state_, [st = state_.get(), &path](sftp_session sftp) {
    char* target = sftp_readlink(sftp, path.c_str());
    if (!target) st->Failed(Op::Stat, path);
    // The string was allocated by libssh, so it is copied and then released with libssh's own
    // function.
    std::string out(target);
    ssh_string_free_char(target);
    return out;
  });
}

std::string SftpCli::RealPath(const std::string& path) {
  return runOnce<std::string>(*conn_, state_, [st = state_.get(), path](sftp_session sftp) {
    char* real = sftp_canonicalize_path(sftp, path.c_str());
    if (!real) st->Failed(Op::Stat, path);
    std::string out(real);
    ssh_string_free_char(real);
    return out;
  });
}

FileContent SftpCli::ReadFile(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  auto reader = OpenReader(path, offset, length);
  FileContent content;
  content.Info = reader->Info();
  // Room for the expected bytes up front (and a packet more, for a file that
  // grew meanwhile).
  if (content.Info.Size > offset) {
    content.Data.reserve(std::min(content.Info.Size - offset, length) + MaxPacket);
  }
  constexpr std::size_t kPiece = 256u << 10;
  for (;;) {
    const auto at = content.Data.size();
    // The buffer grows by a whole piece for Read to fill and is then cut back to what arrived. A
    // short piece does not end the loop, only an empty one does.
    content.Data.resize(at + kPiece);
    const auto n = reader->Read(content.Data.data() + at, kPiece);
    content.Data.resize(at + n);
    if (n == 0) break;
  }
  return content;
}

void SftpCli::WriteFile(const std::string& path, std::string_view data) {
  auto writer = OpenWriter(path);
  writer->Write(data);
  // Closed explicitly so that an error thrown while finishing the file reaches the caller.
  writer->Close();
}

void SftpCli::CreateFile(const std::string& path, std::uint32_t mode) {
  runOnce<void>(*conn_, state_, [st = state_.get(), path, mode](sftp_session sftp) {
    // O_EXCL makes the open fail when the path already exists, so an existing file is never
    // touched.
    auto file = detail::OpenFile(*st, sftp, path, O_WRONLY | O_CREAT | O_EXCL, mode);
    // Ownership is released first because sftp_close frees the handle even when it reports an
    // error.
    if (sftp_close(file.release()) != SSH_NO_ERROR) st->Failed(Op::Close, path);
  });
}

void SftpCli::CheckWritable(const std::string& path) {
  runOnce<void>(*conn_, state_, [st = state_.get(), path](sftp_session sftp) {
    // Without O_CREAT and O_TRUNC a missing file is an error and an existing one keeps its
    // content.
    auto file = detail::OpenFile(*st, sftp, path, O_WRONLY, 0);
    if (sftp_close(file.release()) != SSH_NO_ERROR) st->Failed(Op::Close, path);
  });
}

void SftpCli::Mkdir(const std::string& path, std::uint32_t mode) {
  runOnce<void>(*conn_, state_, [st = state_.get(), path, mode](sftp_session sftp) {
    if (sftp_mkdir(sftp, path.c_str(), mode) != 0) st->Failed(Op::Mkdir, path);
  });
}

void SftpCli::Remove(const std::string& path) {
  runOnce<void>(*conn_, state_, [st = state_.get(), path](sftp_session sftp) {
    if (sftp_unlink(sftp, path.c_str()) != 0) st->Failed(Op::Remove, path);
  });
}

// The server removes only an empty directory; nothing here descends into it.
void SftpCli::RemoveDir(const std::string& path) {
  runOnce<void>(*conn_, state_, [st = state_.get(), path](sftp_session sftp) {
    if (sftp_rmdir(sftp, path.c_str()) != 0) st->Failed(Op::Remove, path);
  });
}

void SftpCli::Rename(const std::string& from, const std::string& to) {
  runOnce<void>(*conn_, state_, [st = state_.get(), from, to](sftp_session sftp) {
    // The error has a single path field, so both names are joined in it.
    if (sftp_rename(sftp, from.c_str(), to.c_str()) != 0) st->Failed(Op::Rename, from + " -> " + to);
  });
}

void SftpCli::Chmod(const std::string& path, std::uint32_t mode) {
  runOnce<void>(*conn_, state_, [st = state_.get(), path, mode](sftp_session sftp) {
    if (sftp_chmod(sftp, path.c_str(), static_cast<mode_t>(mode)) != 0) st->Failed(Op::Chmod, path);
  });
}

}  // namespace machine
