#pragma once
// The SFTP client of one machine, over the machine's shared SSH connection.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace machine {

namespace detail {
class Connection;
class SftpState;
struct ReadPipe;
struct WritePipe;
}  // namespace detail

enum class FileType { File, Directory, Symlink, Other };

struct FileInfo {
  std::string Name;  // the entry's name (last path segment)
  std::uint64_t Size = 0;
  FileType Type = FileType::Other;
  std::uint32_t Mode = 0;   // permission and file-type bits, as in st_mode
  std::int64_t MTime = 0;   // modification time, seconds since the epoch
  std::uint32_t Uid = 0;
  std::uint32_t Gid = 0;
  std::string Owner;  // user and group names where the server tells them (listings), else empty
  std::string Group;
};

struct FileContent {
  FileInfo Info;  // attributes of the opened file
  std::string Data;
};

/// A remote file read front to back while the caller takes the bytes: the
/// reads run ahead of the caller by at most ReadAhead bytes (pipelined, up to
/// 64 requests in flight), so memory stays flat whatever the file's size.
/// Made by SftpCli::OpenReader; used by one thread at a time.
class SftpReader {
 public:
  static constexpr std::size_t ReadAhead = 2u << 20;

  SftpReader(std::shared_ptr<detail::Connection> conn, std::shared_ptr<detail::ReadPipe> pipe, FileInfo info);
  /// Stops reading without waiting (it may go on any thread): the requests
  /// still in flight are taken and the remote file is closed on the
  /// connection's thread.
  ~SftpReader();
  SftpReader(const SftpReader&) = delete;
  SftpReader& operator=(const SftpReader&) = delete;

  /// Attributes of the opened file.
  const FileInfo& Info() const { return info_; }
  /// Up to n bytes of the file, waiting for them when none has arrived; 0 at
  /// the end of the file (or of the range asked for). Throws SftpError
  /// (Op::Read) or ConnectionBroken.
  std::size_t Read(char* out, std::size_t n);

 private:
  std::shared_ptr<detail::Connection> conn_;
  std::shared_ptr<detail::ReadPipe> pipe_;
  FileInfo info_;
};

/// A remote file written front to back from the caller's bytes: the writes
/// are pipelined (up to 64 requests of MaxPacket bytes in flight) and the
/// caller waits only while WriteBehind bytes are still unsent. Made by
/// SftpCli::OpenWriter; used by one thread at a time.
class SftpWriter {
 public:
  static constexpr std::size_t WriteBehind = 4u << 20;

  SftpWriter(std::shared_ptr<detail::Connection> conn, std::shared_ptr<detail::WritePipe> pipe, FileInfo info);
  /// Without Close: stops writing (what was sent stays written) and closes
  /// the remote file on the connection's thread.
  ~SftpWriter();
  SftpWriter(const SftpWriter&) = delete;
  SftpWriter& operator=(const SftpWriter&) = delete;

  /// Attributes of the opened file (as opened, before any write).
  const FileInfo& Info() const { return info_; }
  /// Appends data; throws the failure of an earlier write (SftpError
  /// Op::Write) or ConnectionBroken.
  void Write(std::string_view data);
  /// Waits until every byte is written and acknowledged, then closes the
  /// file. Throws what Write throws, or SftpError Op::Close.
  void Close();
  /// From any thread: stops the transfer without waiting (what was sent
  /// stays written); a Write or Close waiting or still to come throws
  /// SshError.
  void Abort();

 private:
  std::shared_ptr<detail::Connection> conn_;
  std::shared_ptr<detail::WritePipe> pipe_;
  FileInfo info_;
  bool closed_ = false;
};

/// All requests of all callers share one SFTP channel. They are served in
/// turns: a long transfer is cut into steps (a listing batch, one round of
/// pipelined reads or writes) and other requests run between them; a transfer
/// alone on the channel keeps its pipeline full.
/// Failures raise SftpError (the server refused or failed the request) or
/// ConnectionBroken.
class SftpCli {
 public:
  /// Bytes asked for by one read request and sent by one write request.
  static constexpr std::uint32_t MaxPacket = 32768;
  static constexpr std::uint64_t ToEnd = std::numeric_limits<std::uint64_t>::max();

  /// Starts the SFTP subsystem on conn (one more session on the connection).
  static std::shared_ptr<SftpCli> Open(const std::shared_ptr<detail::Connection>& conn);
  SftpCli(std::shared_ptr<detail::Connection> conn, std::shared_ptr<detail::SftpState> state);

  /// The entries of a directory in the server's order, without "." and "..".
  std::vector<FileInfo> ReadDir(const std::string& path);
  /// Attributes of path, following symbolic links.
  FileInfo Stat(const std::string& path);
  /// Attributes of path itself (a symbolic link is reported as one).
  FileInfo Lstat(const std::string& path);
  /// The target of the symbolic link path, as the link holds it.
  std::string ReadLink(const std::string& path);
  /// The absolute path the server makes of path, symbolic links resolved
  /// (OpenSSH also resolves a path whose last segment does not exist).
  std::string RealPath(const std::string& path);
  /// Opens path for reading and takes the open file's attributes; the reader
  /// then yields length bytes from offset (fewer at the end of the file). A
  /// directory is not read: SftpError with Op::IsDirectory.
  std::unique_ptr<SftpReader> OpenReader(const std::string& path, std::uint64_t offset = 0,
                                         std::uint64_t length = ToEnd);
  /// Opens path for reading and writing, created with mode 0644 when missing
  /// and emptied when present. A directory: SftpError with Op::IsDirectory.
  std::unique_ptr<SftpWriter> OpenWriter(const std::string& path);
  /// Creates path for writing with the mode; fails when path exists.
  std::unique_ptr<SftpWriter> CreateWriter(const std::string& path, std::uint32_t mode);
  /// The whole of OpenReader in memory.
  FileContent ReadFile(const std::string& path, std::uint64_t offset = 0, std::uint64_t length = ToEnd);
  /// OpenWriter, data written, closed.
  void WriteFile(const std::string& path, std::string_view data);
  /// Opens path for writing without changing it and closes it again: fails
  /// where writing to it would.
  void CheckWritable(const std::string& path);
  /// Creates an empty file; fails when path exists.
  void CreateFile(const std::string& path, std::uint32_t mode = 0644);
  void Mkdir(const std::string& path, std::uint32_t mode = 0755);
  /// Removes a file (or a symbolic link).
  void Remove(const std::string& path);
  /// Removes an empty directory.
  void RemoveDir(const std::string& path);
  void Rename(const std::string& from, const std::string& to);
  /// Renames from to to, replacing a file at to: atomically where the server
  /// offers posix-rename@openssh.com, else by removing to first.
  void Replace(const std::string& from, const std::string& to);
  /// Sets the permission bits of path.
  void Chmod(const std::string& path, std::uint32_t mode);

 private:
  std::unique_ptr<SftpWriter> openWriter(const std::string& path, int flags, std::uint32_t mode);

  std::shared_ptr<detail::Connection> conn_;
  std::shared_ptr<detail::SftpState> state_;
};

}  // namespace machine
