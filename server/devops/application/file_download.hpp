#pragma once
// A remote file sent as the body of an answer while it is read.
#include "base/httpx/streams.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace machine { class SftpReader; }

namespace application {

/// The body is the reader's file. A regular file of known size is sent with
/// that length and read up to it; a file that ends sooner (it shrank
/// meanwhile) cuts the answer off rather than pass a short body for a whole
/// one. Other files (sizes the server reports as 0, like those under /proc)
/// are sent chunked to their end.
class FileDownload final : public httpx::BodySource {
 public:
  explicit FileDownload(std::shared_ptr<machine::SftpReader> reader);
  ~FileDownload() override;

  std::optional<std::uint64_t> Size() const override { return size_; }
  std::size_t Read(char* out, std::size_t n) override;

 private:
  std::shared_ptr<machine::SftpReader> reader_;
  std::optional<std::uint64_t> size_;
  std::uint64_t sent_ = 0;
};

}  // namespace application
