// The service manager's notifications over NOTIFY_SOCKET, as systemd reads
// them for Type=notify: READY=1 once the listener is bound, WATCHDOG=1 while
// the console answers its liveness probe when a watchdog is asked for, and
// STOPPING=1 when the graceful stop begins, after which no keep-alive comes.
#include "tests/support/console_server.hpp"
#include "tests/support/slack.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

// A datagram socket bound at a path, as the service manager holds one.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind " + path_);
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  /// The next message, or "" when none comes within the bound.
  std::string Next(std::chrono::seconds bound) {
    timeval tv{static_cast<time_t>(bound.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  /// Messages until `last` (included) or until none comes within the bound.
  std::vector<std::string> Until(const std::string& last, std::chrono::seconds bound) {
    std::vector<std::string> got;
    while (got.empty() || got.back() != last) {
      auto m = Next(bound);
      if (m.empty()) break;
      got.push_back(std::move(m));
    }
    return got;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(ServiceNotify, ReadyWatchdogStopping) {
  struct Row {
    const char* name;
    bool watchdog;
  } rows[] = {{"with a watchdog", true}, {"without", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir("kv-notify");
    NotifySocket sock(dir.Path() + "/notify");
    ConsoleOptions o;
    o.Launcher = {"/usr/bin/env", "NOTIFY_SOCKET=" + dir.Path() + "/notify"};
    // Half of 300 ms: a keep-alive about every 150 ms.
    if (r.watchdog) o.Launcher.push_back("WATCHDOG_USEC=300000");
    ConsoleServer server("notify", o);
    const auto bound = Slackened(std::chrono::seconds(20));
    EXPECT_EQ(sock.Next(bound), "READY=1");
    if (r.watchdog) {
      for (int i = 0; i < 3; ++i) EXPECT_EQ(sock.Next(bound), "WATCHDOG=1") << i;
    }
    ::kill(server.Process().Pid(), SIGTERM);
    const auto rest = sock.Until("STOPPING=1", bound);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), "STOPPING=1");
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) EXPECT_EQ(rest[i], r.watchdog ? "WATCHDOG=1" : "?") << i;
    EXPECT_EQ(server.Process().Wait(bound), 0);
    EXPECT_EQ(sock.Next(std::chrono::seconds(1)), "") << "nothing after STOPPING=1";
  }
}

}  // namespace
