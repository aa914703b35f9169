#pragma once
// The SFTP client of one machine, over the machine's shared SSH connection.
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
}  // namespace detail

enum class FileType { File, Directory, Symlink, Other };

struct FileInfo {
  std::string Name;  // the entry's name (last path segment)
  std::uint64_t Size = 0;
  FileType Type = FileType::Other;
  std::uint32_t Mode = 0;   // permission and file-type bits, as in st_mode
  std::int64_t MTime = 0;   // modification time, seconds since the epoch
};

struct FileContent {
  FileInfo Info;  // attributes of the opened file
  std::string Data;
};

/// All requests of all callers share one SFTP channel. They are served in
/// turns: a long transfer is cut into steps (a listing batch, one written
/// packet, one round of pipelined reads) and other requests run between them.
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
  /// Opens path for reading, takes the open file's attributes and reads
  /// length bytes from offset (fewer at the end of the file). A directory is
  /// not read: SftpError with Op::IsDirectory. Reads are pipelined, 16
  /// requests of MaxPacket bytes in flight.
  FileContent ReadFile(const std::string& path, std::uint64_t offset = 0, std::uint64_t length = ToEnd);
  /// Opens path for reading and writing, created with mode 0644 when missing
  /// and emptied when present, and writes data. A directory: SftpError with
  /// Op::IsDirectory.
  void WriteFile(const std::string& path, std::string_view data);
  /// Creates an empty file; fails when path exists.
  void CreateFile(const std::string& path, std::uint32_t mode = 0644);
  void Mkdir(const std::string& path, std::uint32_t mode = 0755);
  /// Removes a file (or a symbolic link).
  void Remove(const std::string& path);
  /// Removes an empty directory.
  void RemoveDir(const std::string& path);
  void Rename(const std::string& from, const std::string& to);

 private:
  std::shared_ptr<detail::Connection> conn_;
  std::shared_ptr<detail::SftpState> state_;
};

}  // namespace machine
