#pragma once
// Putting a file onto a machine so that its name never holds a part of it:
// the bytes go to a temporary file beside the target, which replaces the
// target only once it is whole.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "server/devops/infrastructure/machine/sftp_cli.hpp"

namespace application {

/// The temporary name used for target's bytes while they are written:
/// ".NAME.korvane-XXXXXX" in target's directory (NAME cut to 200 bytes).
std::string UploadTempPath(const std::string& target);

/// The failure of a transfer that a stop cut: "写入文件失败: the server
/// stopped before the transfer was done".
std::string StoppedFailure();

/// One file on its way to target, replacing a file there that may be written
/// to (its permission bits are kept; a symbolic link is written through, as
/// an open would). Its bytes go to a temporary file (UploadTempPath) renamed
/// onto the target by Finish. Dropped without Finish or Discard, the
/// temporary file stays: the owner calls one of them off the I/O threads.
class RemoteUpload {
 public:
  /// Checks the target and creates the temporary file. Raises
  /// "创建文件失败: %s" when the target is a directory or the temporary file
  /// cannot be made.
  RemoteUpload(std::shared_ptr<machine::SftpCli> sftp, const std::string& target);
  ~RemoteUpload();
  RemoteUpload(const RemoteUpload&) = delete;
  RemoteUpload& operator=(const RemoteUpload&) = delete;

  /// Appends; the writes stay in flight up to SftpWriter::WriteBehind, and
  /// a Write beyond waits for them. Raises "写入文件失败: %s".
  void Write(std::string_view bytes);
  /// From any thread: a Write waiting or still to come fails.
  void Abort();
  /// Waits for every byte, gives the file the replaced one's permission bits
  /// and renames it onto the target; a stop requested on stop cuts it. On a
  /// failure the temporary file is removed as far as the machine can still
  /// be reached, and "写入文件失败: %s" is raised.
  void Finish(const std::stop_token& stop);
  /// Stops writing and removes the temporary file as far as the machine
  /// still answers.
  void Discard();

 private:
  std::shared_ptr<machine::SftpCli> sftp_;
  std::string path_;  // where the bytes end up
  std::optional<std::uint32_t> mode_;  // of the file replaced
  std::string temp_;
  std::unique_ptr<machine::SftpWriter> writer_;
};

/// Writes localFile through upload and finishes it; a stop requested on stop
/// cuts the transfer. Raises "写入文件失败: %s" (the temporary file removed).
void PutFile(RemoteUpload& upload, const std::string& localFile, const std::stop_token& stop);

}  // namespace application
