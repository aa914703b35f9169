// The listener under pressure and while stopping: handlers that block for a
// long time, more connections than the cap, no descriptors left, signals.
#include "tests/support/console_server.hpp"
#include "tests/support/proc_stat.hpp"
#include "tests/support/raw_conn.hpp"
#include "tests/support/slack.hpp"
#include "tests/support/ws_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::ConsoleOptions;
using testsupport::ConsoleServer;
using testsupport::RawConn;

namespace {

std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

/// With a hundred handlers blocked for 30 s (and only 4 threads kept for
/// business functions), sign-in and a database route still answer.
TEST(HttpPressure, BlockedHandlersStallNobody) {
  ConsoleOptions o;
  o.ExtraServerYaml = "  worker-threads: 4\n  shutdown-grace: 1\n";
  ConsoleServer server("http_blocked", o);
  std::vector<std::unique_ptr<RawConn>> sleepers;
  for (int i = 0; i < 100; ++i) {
    sleepers.push_back(std::make_unique<RawConn>(server.Port()));
    ASSERT_TRUE(sleepers.back()->Send(Get("/api/test/sleep?ms=30000")));
  }
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 5; ++i) {
    RawConn login(server.Port());
    const std::string body = R"({"username":"nobody","password":"x"})";
    login.Send("POST /api/sys/accounts/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
    const auto answer = login.ReadResponse(5s);
    EXPECT_EQ(RawConn::StatusOf(answer), 200) << answer;
    EXPECT_NE(answer.find(R"("code":)"), std::string::npos) << answer;
    RawConn db(server.Port());
    db.Send(Get("/api/test/db"));
    EXPECT_NE(db.ReadResponse(5s).find(R"({"code":200,"msg":"success","data":)"), std::string::npos);
  }
  for (auto& s : sleepers) EXPECT_EQ(s->ReadUntil("HTTP/1.1", 10ms), "") << "the sleepers should still be waiting";
}

/// Connections beyond the cap are closed at once and logged once; the ones
/// within it stay, and the server serves again once some close.
TEST(HttpPressure, ConnectionsBeyondTheCapAreClosed) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  // 12,000 against 10,000 where the descriptor limit allows it.
  const std::size_t total = std::min<std::size_t>(12000, lim.rlim_cur > 1200 ? lim.rlim_cur - 1000 : 200);
  const std::size_t cap = total * 10 / 12;
  ConsoleOptions o;
  o.ExtraServerYaml = "  read-timeout: 120\n  max-connections: " + std::to_string(cap) + "\n";
  ConsoleServer server("http_cap", o);
  std::vector<int> fds;
  for (std::size_t i = 0; i < total; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << i;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server.Port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    fds.push_back(fd);
  }
  // Closed ones read end-of-file; open ones have nothing to read.
  std::size_t closed = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<bool> isClosed(fds.size(), false);
  while (closed < total - cap && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> p;
    for (const int fd : fds) p.push_back({fd, POLLIN, 0});
    ::poll(p.data(), p.size(), 200);
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (!isClosed[i] && (p[i].revents & (POLLIN | POLLHUP))) {
        char b;
        if (::recv(fds[i], &b, 1, MSG_DONTWAIT) <= 0) {
          isClosed[i] = true;
          ++closed;
        }
      }
    }
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(closed, total - cap);
  EXPECT_TRUE(server.Process().Running());
  EXPECT_EQ(Count(server.Process().Stderr(), "connection limit of " + std::to_string(cap) + " reached"), 1u);
  std::size_t released = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (!isClosed[i] && released < 50) {
      ::close(fds[i]);
      fds[i] = -1;
      ++released;
    }
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.Call("GET", "/api/test/list").Status, 200);
  EXPECT_TRUE(server.WaitForLog("connection limit no longer reached; " + std::to_string(total - cap)));
  for (const int fd : fds)
    if (fd >= 0) ::close(fd);
}

/// Out of descriptors, accept backs off instead of spinning; once
/// descriptors are free again the server serves.
TEST(HttpPressure, DescriptorExhaustionBacksOff) {
  if (testsupport::SanitizerBuild()) {
    // The sanitizer runtime needs descriptors of its own (it checks memory
    // through a pipe) and, with none left, reports faults that are not there.
    GTEST_SKIP() << "out of descriptors the sanitizer runtime reports false faults";
  }
  ConsoleOptions o;
  o.Launcher = {"/usr/bin/prlimit", "--nofile=96:96"};
  ConsoleServer server("http_emfile", o);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 150; ++i) conns.push_back(std::make_unique<RawConn>(server.Port()));
  ASSERT_TRUE(server.WaitForLog("accept: Too many open files"));
  const auto pid = server.Process().Pid();
  const auto logged = Count(server.Process().Stderr(), "accept: Too many open files");
  const double cpu0 = testsupport::CpuSeconds(pid);
  std::this_thread::sleep_for(2s);
  const double busy = testsupport::CpuSeconds(pid) - cpu0;
  EXPECT_LT(busy, 0.5) << "CPU seconds spent in 2 s while out of descriptors";
  EXPECT_EQ(Count(server.Process().Stderr(), "accept: Too many open files"), logged) << "logged at most every 10 s";
  conns.clear();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(server.Call("GET", "/api/test/list").Status, 200);
}

/// SIGTERM: new connections are refused, the WebSocket gets 1001, the slow
/// request in flight completes, then the process ends with status 0.
TEST(HttpPressure, SigtermLetsRequestsFinish) {
  ConsoleServer server("http_sigterm");
  testsupport::WsClient ws(server.Port(), "/api/test/ws");
  RawConn slow(server.Port());
  ASSERT_TRUE(slow.Send(Get("/api/test/sleep?ms=1500")));
  RawConn idle(server.Port());
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(server.Process().Pid(), SIGTERM), 0);
  EXPECT_FALSE(ws.Read(5s));
  EXPECT_TRUE(ws.GotCloseFrame());
  EXPECT_EQ(ws.CloseCode(), 1001);
  EXPECT_TRUE(idle.WaitClosed(5s)) << "an idle connection is closed at once";
  const auto answer = slow.ReadResponse(10s);
  EXPECT_EQ(RawConn::StatusOf(answer), 200) << answer;
  EXPECT_NE(answer.find(R"("data":"slept")"), std::string::npos) << answer;
  EXPECT_EQ(server.Process().Wait(10s), 0);
  EXPECT_NE(server.Process().Stderr().find("server stopped"), std::string::npos);
  RawConn late(server.Port());
  EXPECT_FALSE(late.Connected());
}

/// A request that outlasts the grace period does not keep the process, which
/// ends with status 1 (work was cut off); a second signal ends it at once.
TEST(HttpPressure, GracePeriodAndSecondSignal) {
  {
    ConsoleOptions o;
    o.ExtraServerYaml = "  shutdown-grace: 1\n";
    ConsoleServer server("http_grace", o);
    RawConn slow(server.Port());
    slow.Send(Get("/api/test/sleep?ms=30000"));
    std::this_thread::sleep_for(300ms);
    ::kill(server.Process().Pid(), SIGTERM);
    EXPECT_EQ(server.Process().Wait(5s), 1);
    EXPECT_NE(server.Process().Stderr().find("still running after the grace period"), std::string::npos);
  }
  ConsoleServer server("http_second");
  RawConn slow(server.Port());
  slow.Send(Get("/api/test/sleep?ms=30000"));
  std::this_thread::sleep_for(300ms);
  ::kill(server.Process().Pid(), SIGINT);
  ASSERT_TRUE(server.WaitForLog("waiting up to 10 s"));
  ::kill(server.Process().Pid(), SIGINT);
  EXPECT_EQ(server.Process().Wait(3s), 1);
  EXPECT_NE(server.Process().Stderr().find("second signal"), std::string::npos);
}

/// One listening socket takes IPv6 and IPv4 clients.
TEST(HttpPressure, DualStackListener) {
  ConsoleServer server("http_v6");
  RawConn v6(server.Port(), true);
  ASSERT_TRUE(v6.Connected()) << "[::1] should connect";
  v6.Send(Get("/api/test/list"));
  EXPECT_EQ(RawConn::StatusOf(v6.ReadResponse(5s)), 200);
  RawConn v4(server.Port());
  ASSERT_TRUE(v4.Connected());
  v4.Send(Get("/api/test/list"));
  EXPECT_EQ(RawConn::StatusOf(v4.ReadResponse(5s)), 200);
}

}  // namespace
