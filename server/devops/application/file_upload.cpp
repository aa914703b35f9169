/*
 * Carries bytes to a file on a machine through a temporary file. The constructor settles the final
 * path and mode and opens the temporary file, Write appends to it, and Finish closes it, sets the
 * mode and renames it. PutFile drives this from a local file, calling Finish last. A stop request
 * reaches the writer through Abort, which may run on another thread, so each stop callback must
 * end before Discard frees the writer.
 */
#include "server/devops/application/file_upload.hpp"

#include <libssh/sftp.h>

#include <fstream>
#include <optional>
#include <utility>
#include <random>
#include <stdexcept>

#include "base/biz/assert.hpp"
#include "base/biz/biz_error.hpp"
#include "base/metrics/metrics.hpp"
#include "server/devops/infrastructure/machine/ssh_error.hpp"

namespace application {

namespace {

const std::string kCreateFailed = "创建文件失败: %s";
const std::string kWriteFailed = "写入文件失败: %s";
constexpr std::size_t kNameKept = 200;
constexpr int kTempAttempts = 8;
constexpr std::size_t kPiece = 1u << 20;

metrics::Counter& uploadBytes =
    metrics::NewCounter("korvane_file_upload_bytes_total", "Bytes of uploads written to files on machines.");

/// Where the bytes end up and the permission bits to give them.
struct Place {
  std::string Path;
  std::optional<std::uint32_t> Mode;  // of the file replaced
};

// Lstat comes first so that a link is seen as a link. A target not there yet yields no mode, which
// makes Finish skip its Chmod.
Place placeOf(machine::SftpCli& sftp, const std::string& target) {
  machine::FileInfo info;
  try {
    info = sftp.Lstat(target);
  } catch (const machine::SftpError& e) {
    if (e.Code() == SSH_FX_NO_SUCH_FILE) return {target, std::nullopt};
    throw;
  }
  Place place{target, std::nullopt};
  if (info.Type == machine::FileType::Symlink) {
    // The rename must land on the file the link leads to; renaming onto the link's own name would
    // replace the link.
    place.Path = sftp.RealPath(target);
    try {
      info = sftp.Stat(target);
    } catch (const machine::SftpError& e) {
      if (e.Code() == SSH_FX_NO_SUCH_FILE) return place;  // a link to a file still to be made
      throw;
    }
  }
  if (info.Type == machine::FileType::Directory) {
    throw machine::SftpError(machine::SftpError::Op::IsDirectory, target, 0, "Is a directory");
  }
  // Replaced only where it could have been overwritten.
  sftp.CheckWritable(place.Path);
  // Drops the file type bits and keeps the set-id, sticky and permission bits: 0100644 becomes
  // 0644.
  place.Mode = info.Mode & 07777;
  return place;
}

std::string randomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 gen{std::random_device{}()};
  // Both bounds are inclusive: 62 characters and the closing NUL make a size of 63, so the last
  // index is 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string s(6, 'X');
  for (auto& c : s) c = kChars[pick(gen)];
  return s;
}

/// The temporary file, created new beside the target.
std::unique_ptr<machine::SftpWriter> createTemp(machine::SftpCli& sftp, const std::string& target, std::string& temp) {
  // Tries a new random name only when Lstat shows that the failed one exists; any other cause
  // would fail again. The eighth failure is passed on as it is.
  for (int attempt = 1;; ++attempt) {
    temp = UploadTempPath(target);
    try {
      return sftp.CreateWriter(temp, 0644);
    } catch (const machine::SftpError&) {
      if (attempt == kTempAttempts) throw;
      bool taken = true;  // the name is in use: try another one
      try {
        sftp.Lstat(temp);
      } catch (const machine::SftpError&) {
        taken = false;
      }
      // The inner handler has ended here, so this rethrows the failure of CreateWriter, not that
      // of Lstat.
      if (!taken) throw;
    }
  }
}

}  // namespace

std::string UploadTempPath(const std::string& target) {
  const auto slash = target.find_last_of('/');
  const auto dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const auto name = slash == std::string::npos ? target : target.substr(slash + 1);
  // At most 1 + 200 + 9 + 6 = 216 bytes, so a long target name still leaves room for the
  // additions.
  return dir + "." + name.substr(0, kNameKept) + ".korvane-" + randomSuffix();
}

std::string StoppedFailure() { return "写入文件失败: the server stopped before the transfer was done"; }

RemoteUpload::RemoteUpload(std::shared_ptr<machine::SftpCli> sftp, const std::string& target) : sftp_(std::move(sftp)) {
  try {
    auto place = placeOf(*sftp_, target);
    path_ = std::move(place.Path);
    mode_ = place.Mode;
    writer_ = createTemp(*sftp_, path_, temp_);
  } catch (const machine::SshError&) {
    biz::ErrIsNilAppendErr(std::current_exception(), kCreateFailed);
    throw;
  }
}

RemoteUpload::~RemoteUpload() = default;

void RemoteUpload::Write(std::string_view bytes) {
  try {
    if (!writer_) throw std::runtime_error("the transfer was given up");
    writer_->Write(bytes);
    uploadBytes.Add(bytes.size());
  } catch (const std::exception& e) {
    biz::ErrIsNilAppendErr(*e.what() ? e.what() : "failure", kWriteFailed);
  }
}

void RemoteUpload::Abort() {
  if (writer_) writer_->Abort();
}

void RemoteUpload::Finish(const std::stop_token& stop) {
  try {
    {
      // With a stop already requested, the callback runs right here. Its destructor waits for an
      // Abort running on another thread, so none touches writer_ once this block is left.
      std::stop_callback onStop(stop, [this] { Abort(); });
      if (!writer_) throw std::runtime_error("the transfer was given up");
      if (!stop.stop_requested()) writer_->Close();
    }
    if (stop.stop_requested()) throw std::runtime_error("the transfer was stopped");
    // Before the rename, so that the target's name does not show the temporary file's 0644 in
    // between.
    if (mode_) sftp_->Chmod(temp_, *mode_);
    if (stop.stop_requested()) throw std::runtime_error("the transfer was stopped");
    sftp_->Replace(temp_, path_);
  } catch (const std::exception& e) {
    Discard();
    // After a stop the caught error is often just the result of the abort, so the stop is reported
    // instead.
    if (stop.stop_requested()) biz::RaiseBizErr(StoppedFailure());
    biz::ErrIsNilAppendErr(*e.what() ? e.what() : "failure", kWriteFailed);
  }
}

void RemoteUpload::Discard() {
  // The empty pointer also marks the upload as given up: a later Write or Finish throws on it.
  writer_.reset();
  try {
    sftp_->Remove(temp_);
  } catch (const std::exception&) {
  }
}

void PutFile(RemoteUpload& upload, const std::string& localFile, const std::stop_token& stop) {
  try {
    // Lives only inside the try block: it is gone before the handler calls Discard and before
    // Finish registers its own callback.
    std::stop_callback onStop(stop, [&upload] { upload.Abort(); });
    std::ifstream in(localFile, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open the received file " + localFile);
    std::string piece(kPiece, '\0');
    while (in && !stop.stop_requested()) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      // The last read usually comes up short and sets the fail bit, yet its bytes count: 2.5 MiB
      // goes out as 1, 1 and 0.5 MiB.
      if (in.gcount() > 0) upload.Write(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) throw std::runtime_error("cannot read the received file " + localFile);
  } catch (const std::exception& e) {
    upload.Discard();
    if (stop.stop_requested()) biz::RaiseBizErr(StoppedFailure());
    // A failure from Write already carries its full message; wrapping it again would repeat the
    // prefix.
    if (dynamic_cast<const biz::BizError*>(&e) != nullptr) throw;
    biz::ErrIsNilAppendErr(*e.what() ? e.what() : "failure", kWriteFailed);
  }
  // Outside the try block because Finish discards and reports by itself; it also raises the
  // failure when a stop ended the loop early.
  upload.Finish(stop);
}

}  // namespace application
