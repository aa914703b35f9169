/*
 * Speaks TCP to a loopback port through a bare socket, so that a test decides which bytes go out
 * and when. A failed connect leaves the descriptor at -1, which Connected() reports. The reading
 * methods fix a deadline first and poll for the time still left before each receive, so a peer
 * that trickles bytes cannot prolong the wait. ReadResponse uses ReadUntil to get the head, and
 * StatusOf parses the text so collected.
 */
#include "tests/support/raw_conn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped to 0 because poll takes a negative time-out as waiting without limit.
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

RawConn::RawConn(unsigned short port, bool v6) {
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd_);
    // Makes Connected() false and keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
    // the test process. A short write is normal, so the loop drops the n bytes taken and sends the
    // rest.
    const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawConn::ReadUntil(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string got;
  char buf[65536];
  // An empty text would be found at once, so it stands for no text at all: reading then goes on
  // until close or time-out.
  while (text.empty() || got.find(text) == std::string::npos) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(deadline)) <= 0) break;
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string RawConn::ReadResponse(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string got = ReadUntil("\r\n\r\n", timeout);
  const auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) return got;
  std::size_t want = 0;
  for (const char* name : {"Content-Length: ", "content-length: "}) {
    const auto at = got.find(name);
    // Both spellings are 16 characters long, so the number starts at at + 16. A match beyond the
    // head belongs to the body and is ignored.
    if (at != std::string::npos && at < end) want = std::strtoull(got.c_str() + at + 16, nullptr, 10);
  }
  char buf[65536];
  // ReadUntil may already have received part of the body. With the blank line at 100 and a length
  // of 20, reading stops at 124 bytes.
  while (got.size() < end + 4 + want) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(deadline)) <= 0) break;
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bool RawConn::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buf[65536];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(deadline)) <= 0) return false;
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    // Data that still arrives is discarded; 0 means an orderly close and a negative result an
    // error such as a reset.
    if (n <= 0) return true;
  }
}

int RawConn::StatusOf(std::string_view answer) {
  // In "HTTP/1.1 200" the code takes up offsets 9 to 11, hence at least 12 characters.
  if (answer.size() < 12 || answer.substr(0, 5) != "HTTP/") return 0;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

}  // namespace testsupport
