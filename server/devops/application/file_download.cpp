/*
 * Passes a remote file on piece by piece, where a size announced up front sets both the read limit
 * and the test for an early end.
 */
#include "server/devops/application/file_download.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/metrics/metrics.hpp"
#include "server/devops/infrastructure/machine/sftp_cli.hpp"

namespace application {

namespace {

metrics::Counter& downloadBytes =
    metrics::NewCounter("korvane_file_download_bytes_total", "Bytes of files read from machines for downloads.");

}  // namespace

FileDownload::FileDownload(std::shared_ptr<machine::SftpReader> reader) : reader_(std::move(reader)) {
  const auto& info = reader_->Info();
  if (info.Type == machine::FileType::File && info.Size > 0) size_ = info.Size;
}

FileDownload::~FileDownload() = default;

std::size_t FileDownload::Read(char* out, std::size_t n) {
  if (size_) {
    if (sent_ == *size_) return 0;
    // A file that grew meanwhile stops at the announced size: with 100 bytes announced and 90
    // sent, at most 10 more are read.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *size_ - sent_));
  }
  const auto got = reader_->Read(out, n);
  if (got == 0 && size_) throw std::runtime_error("the file ended before its announced size: it shrank meanwhile");
  sent_ += got;
  downloadBytes.Add(got);
  return got;
}

}  // namespace application
