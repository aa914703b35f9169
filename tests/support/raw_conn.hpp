#pragma once
// A plain TCP client for tests that send what no HTTP library would: partial
// requests, oversized heads, trickled bodies.
#include <chrono>
#include <string>
#include <string_view>

namespace testsupport {

class RawConn {
 public:
  /// Connects to port on 127.0.0.1, or on ::1 when v6 is set.
  explicit RawConn(unsigned short port, bool v6 = false);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return fd_ >= 0; }
  /// Sends all of data; false once the peer no longer takes it.
  bool Send(std::string_view data);
  /// Reads until the peer closes, the text appears, or the time is up.
  std::string ReadUntil(std::string_view text, std::chrono::milliseconds timeout);
  /// Reads one whole answer with a Content-Length (or until close).
  std::string ReadResponse(std::chrono::milliseconds timeout);
  /// True when the peer closed (or reset) the connection within the time.
  bool WaitClosed(std::chrono::milliseconds timeout);
  /// Status code of an answer's first line, or 0.
  static int StatusOf(std::string_view answer);
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace testsupport
