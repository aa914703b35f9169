#pragma once
// A multipart/form-data body read as it arrives: fields kept in memory (8 MiB
// in all at most), file parts (16 at most) handed to a sink their offer gave
// or else written to private temporary files. The reader may be fed on any
// thread, one piece at a time.
#include "base/httpx/streams.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace httpx {

/// Creates an empty private temporary file (mode 0600) below $TMPDIR or
/// /tmp; it is removed when the last owner lets go. Throws
/// std::system_error when it cannot be created.
class SpoolWriter;
std::shared_ptr<SpoolWriter> NewSpoolFile();
/// Removes the temporary files of every upload still held: for a process
/// that ends without letting go of them (a stop cut off by its grace period).
void RemoveSpoolFiles();

class SpoolWriter : public SpoolFile {
 public:
  SpoolWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~SpoolWriter() override;
  const std::string& Path() const override { return path_; }
  std::uint64_t Size() const override { return size_; }
  /// Appends; throws std::system_error (for example when the disk is full).
  void Append(const char* p, std::size_t n);
  /// Closes the descriptor used for writing.
  void Done();

 private:
  std::string path_;
  int fd_;
  std::uint64_t size_ = 0;
};

/// Offered each file part as it begins, with the form as far as it has
/// arrived (the fields before the part) and the part's names: a sink takes
/// the part's bytes as they arrive, null spools them.
using PartOffer = std::function<std::shared_ptr<PartSink>(const MultipartForm& soFar, const UploadedFile& part)>;

class MultipartReader {
 public:
  static constexpr std::size_t kMemoryLimit = 8u << 20;  // all in-memory fields together
  static constexpr std::size_t kMaxFileParts = 16;       // spooled files of one form

  /// contentType is the request's Content-Type (its boundary parameter).
  explicit MultipartReader(std::string_view contentType, PartOffer offer = {});
  /// Takes the next bytes of the body. After an error the rest is ignored.
  void Feed(const char* p, std::size_t n);
  /// The body ended: the form (with Error set if it was not well formed).
  MultipartForm Finish();

 private:
  enum class State { Preamble, AfterBoundary, PartHeaders, Data, Done };
  void Fail(std::string error);
  void Run();
  bool StartPart(std::string_view headers);
  void Emit(const char* p, std::size_t n);
  void EndPart();

  MultipartForm form_;
  std::string delimiter_;  // CRLF "--" boundary
  std::string buf_;        // bytes not yet consumed
  State state_ = State::Preamble;
  std::size_t memory_ = 0;
  PartOffer offer_;
  bool fileOpen_ = false;
  std::shared_ptr<SpoolWriter> file_;  // the open file part's spool, or
  std::shared_ptr<PartSink> sink_;     // its sink
  std::string fieldName_, fieldValue_;
};

}  // namespace httpx
