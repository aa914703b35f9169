/*
 * Streams a recording from disk into an HTTP body, either as the stored bytes or as text inflated
 * by zlib. OpenCast opens the descriptor and hands it to one of two body sources, which owns it
 * from then on and closes it in its destructor. Each source signals the end by returning 0 from
 * Read.
 */
#include "server/devops/apis/cast_download.hpp"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace apis {

namespace {

class RawCast final : public httpx::BodySource {
 public:
  explicit RawCast(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~RawCast() override { ::close(fd_); }
  std::optional<std::uint64_t> Size() const override { return size_; }
  std::size_t Read(char* out, std::size_t n) override {
    // Never more than the length announced: a file that grew meanwhile ends there.
    if (sent_ >= size_) return 0;
    // With size_ 100 and sent_ 90, a request for 64 bytes is cut to 10.
    if (n > size_ - sent_) n = static_cast<std::size_t>(size_ - sent_);
    const auto got = ::read(fd_, out, n);
    // Announced bytes are still owed here, so an end of file (0), as when the file shrank, fails
    // like a read error.
    if (got <= 0) throw std::runtime_error("reading the recording failed");
    sent_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
  std::uint64_t sent_ = 0;
};

class InflatedCast final : public httpx::BodySource {
 public:
  explicit InflatedCast(gzFile gz) : gz_(gz) {}
  ~InflatedCast() override { gzclose(gz_); }
  // The inflated length is not known before the whole file has been read, so none is announced.
  std::optional<std::uint64_t> Size() const override { return std::nullopt; }
  std::size_t Read(char* out, std::size_t n) override {
    if (done_) return 0;
    const int got = gzread(gz_, out, static_cast<unsigned>(n));
    // An unfinished stream (no trailer yet, or cut off) ends the text there.
    if (got <= 0) {
      done_ = true;
      return 0;
    }
    return static_cast<std::size_t>(got);
  }

 private:
  gzFile gz_;
  bool done_ = false;
};

}  // namespace

std::shared_ptr<httpx::BodySource> OpenCast(const std::string& path, bool compressed) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  if (compressed) return std::make_shared<RawCast>(fd);
  gzFile gz = gzdopen(fd, "rb");
  // gzclose closes fd only once gzdopen has succeeded; on failure fd is still owned here.
  if (gz == nullptr) {
    ::close(fd);
    throw std::runtime_error("cannot read " + path);
  }
  return std::make_shared<InflatedCast>(gz);
}

}  // namespace apis
