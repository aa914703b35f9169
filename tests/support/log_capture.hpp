#pragma once
// Replaces global::Log by a logger that writes into a temporary file for as
// long as the capture lives, so a test can read what was logged.
#include <cstdio>
#include <memory>
#include <string>

namespace logger { class Logger; }

namespace testsupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Everything logged since the capture began.
  std::string Text() const;

 private:
  std::FILE* file_;
  std::shared_ptr<logger::Logger> previous_;
};

}  // namespace testsupport
