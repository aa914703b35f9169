/*
 * Swaps the global logger for one that writes at Debug level to an unnamed temporary file, and
 * puts the earlier logger back before that file is closed.
 */
#include "tests/support/log_capture.hpp"

#include "base/global/global.hpp"
#include "base/logger/logger.hpp"

#include <stdexcept>
#include <unistd.h>

namespace testsupport {

LogCapture::LogCapture() : file_(std::tmpfile()), previous_(global::Log) {
  if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
  global::Log = std::make_shared<logger::Logger>(logger::Level::Debug, fileno(file_));
}

LogCapture::~LogCapture() {
  global::Log = previous_;
  std::fclose(file_);
}

std::string LogCapture::Text() const {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    // pread takes its own offset and leaves the descriptor's position alone, so reading does not
    // move the place where the logger writes next.
    const ssize_t n = ::pread(fileno(file_), buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace testsupport
