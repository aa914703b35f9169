// What a client without any rights can send: oversized heads and trailers,
// bodies past the limit or trickled, malformed requests. Each gets a clear
// answer or a closed connection, and the server keeps serving.
#include "tests/support/proc_stat.hpp"
#include "tests/support/raw_conn.hpp"
#include "tests/support/slack.hpp"
#include "tests/support/suite_fixtures.hpp"
#include "tests/support/wait_for.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using testsupport::ConsoleOptions;
using testsupport::ConsoleServer;
using testsupport::RawConn;

namespace {

class HttpLimits : public testsupport::ConsoleSuite<HttpLimits> {
 public:
  static ConsoleOptions Options() {
    ConsoleOptions o;
    o.ExtraServerYaml = "  read-timeout: 1\n";
    return o;
  }

 protected:
  static void ExpectServing() {
    ASSERT_TRUE(server_->Process().Running()) << server_->Process().Stderr();
    EXPECT_EQ(server_->Call("GET", "/api/test/list").Body, R"({"code":200,"msg":"success","data":[1,2,3]})");
  }
};

std::string ChunkedHead(const std::string& target) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
}

/// Trailer fields count against the header limit in total: one field of
/// 65,534 bytes, or 2,000 fields of 60 KB, get 431 (or a close) and the
/// server goes on.
TEST_F(HttpLimits, OversizedTrailersEndOnlyTheirConnection) {
  struct Row {
    const char* name;
    int fields;
    std::size_t size;
  } rows[] = {{"one long field", 1, 65534}, {"many fields", 2000, 60 * 1000}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Without a route the answer comes before the body is read.
    const std::pair<const char*, int> targets[] = {{"/api/test/bind", 431}, {"/api/nowhere", 404}};
    for (const auto& [target, status] : targets) {
      SCOPED_TRACE(target);
      RawConn c(server_->Port());
      ASSERT_TRUE(c.Connected());
      ASSERT_TRUE(c.Send(ChunkedHead(target) + "2\r\n{}\r\n0\r\n"));
      const std::string field = "X-Trailer: " + std::string(r.size, 'v') + "\r\n";
      bool taken = true;
      for (int i = 0; i < r.fields && taken; ++i) taken = c.Send(field);
      if (taken) c.Send("\r\n");
      const auto answer = c.ReadResponse(10s);
      if (!answer.empty()) {
        EXPECT_EQ(RawConn::StatusOf(answer), status) << answer.substr(0, 200);
      }
      EXPECT_TRUE(c.WaitClosed(10s));
      ExpectServing();
    }
  }
}

/// A head past the limit is answered 431 before the close.
TEST_F(HttpLimits, OversizedHeadAnswers431) {
  RawConn c(server_->Port());
  ASSERT_TRUE(c.Connected());
  c.Send("GET /api/test/list HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n");
  const auto answer = c.ReadResponse(10s);
  EXPECT_EQ(RawConn::StatusOf(answer), 431) << answer.substr(0, 200);
  EXPECT_TRUE(c.WaitClosed(10s));
  ExpectServing();
}

/// A trailer within the limit is accepted, and the body before it read.
TEST_F(HttpLimits, SmallTrailerIsAccepted) {
  RawConn c(server_->Port());
  ASSERT_TRUE(c.Connected());
  const std::string body = R"({"username":"trail"})";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  c.Send(ChunkedHead("/api/test/bind") + size + "\r\n" + body + "\r\n0\r\nX-Sum: 1\r\n\r\n");
  const auto answer = c.ReadResponse(10s);
  EXPECT_EQ(RawConn::StatusOf(answer), 200) << answer;
  EXPECT_NE(answer.find(R"("username":"trail")"), std::string::npos) << answer;
}

/// A query as browsers and scripts send it, raw brackets included, is read
/// as given.
TEST_F(HttpLimits, LooseQueryIsReadAsGiven) {
  RawConn c(server_->Port());
  ASSERT_TRUE(c.Connected());
  c.Send("GET /api/test/query?params[a]=1&x=%5Bb%5D&q={a|b}+c HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto answer = c.ReadResponse(10s);
  EXPECT_EQ(RawConn::StatusOf(answer), 200) << answer;
  EXPECT_NE(answer.find(R"("data":[["params[a]","1"],["x","[b]"],["q","{a|b} c"]])"), std::string::npos) << answer;
}

std::string PostHead(const std::string& target, std::uint64_t length, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

/// A 200 MiB body to a route that does not exist, or to a token route
/// without a token, is answered before it is sent, the connection closes, and
/// the server's memory does not grow by the body's size. The refused call
/// leaves its operation-log line.
TEST_F(HttpLimits, BodiesOfRefusedRequestsAreNotRead) {
  constexpr std::uint64_t kBody = 200ull << 20;
  struct Row {
    const char* target;
    int status;
    const char* body;
  } rows[] = {
      {"/api/nowhere", 404, "404 page not found"},
      {"/api/test/token", 200, R"({"code":501,"msg":"token error","data":null})"},
      {"/api/sys/accounts/roles", 200, R"({"code":501,"msg":"token error","data":null})"},
  };
  const std::vector<char> piece(1 << 20, ' ');
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    const auto before = testsupport::RssBytes(server_->Process().Pid());
    RawConn c(server_->Port());
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(PostHead(r.target, kBody)));
    const auto answer = c.ReadResponse(5s);
    EXPECT_EQ(RawConn::StatusOf(answer), r.status) << answer;
    EXPECT_NE(answer.find(r.body), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    std::uint64_t sent = 0;
    while (sent < kBody && c.Send(std::string_view(piece.data(), piece.size()))) sent += piece.size();
    EXPECT_LT(sent, kBody) << "the server should close instead of taking the body";
    const auto after = testsupport::RssBytes(server_->Process().Pid());
    EXPECT_LT(after, before + (64ull << 20)) << "before " << before << ", after " << after;
  }
  EXPECT_TRUE(server_->WaitForLog("[POST=/api/test/token] : 测试令牌\n<-e errCode: 501, errMsg: token error"));
  ExpectServing();
}

/// A JSON body over the limit gets 413, announced or chunked; one within it
/// is read.
TEST_F(HttpLimits, JsonBodyOverTheLimitAnswers413) {
  {
    RawConn c(server_->Port());
    c.Send(PostHead("/api/test/bind", (32ull << 20) + 1));
    const auto answer = c.ReadResponse(5s);
    EXPECT_EQ(RawConn::StatusOf(answer), 413) << answer;
    EXPECT_TRUE(c.WaitClosed(5s));
  }
  {
    RawConn c(server_->Port());
    c.Send(ChunkedHead("/api/test/bind"));
    const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
    bool taken = true;
    for (int i = 0; i < 40 && taken; ++i) taken = c.Send(chunk);
    const auto answer = c.ReadResponse(5s);
    EXPECT_EQ(RawConn::StatusOf(answer), 413) << answer.substr(0, 200);
  }
  const std::string name(30 << 20, 'n');
  const auto ok = server_->Call("POST", "/api/test/bind", R"({"username":")" + name + R"("})");
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.Body, R"({"code":200,"msg":"success","data":{"username":")" + name + R"(","age":0,"ids":[]}})");
  ExpectServing();
}

/// A body trickled below the minimum rate, or one that stalls, is cut; a
/// slow but steady one completes.
TEST_F(HttpLimits, TrickledAndStalledBodiesAreCut) {
  {
    RawConn c(server_->Port());
    c.Send(PostHead("/api/test/bind", 100));
    const auto start = std::chrono::steady_clock::now();
    bool taken = true;
    for (int i = 0; i < 100 * testsupport::Slack() && taken &&
                    std::chrono::steady_clock::now() - start < testsupport::Slackened(20s);
         ++i) {
      taken = c.Send(" ");
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(taken) << "a body at 10 bytes a second should be cut";
    EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::Slackened(10s));
  }
  {
    RawConn c(server_->Port());
    c.Send(PostHead("/api/test/bind", 100) + "{\"user");
    EXPECT_TRUE(c.WaitClosed(10s)) << "a stalled body should be cut after the read timeout";
  }
  {
    const std::string body = R"({"username":")" + std::string(60000, 's') + R"("})";
    RawConn c(server_->Port());
    c.Send(PostHead("/api/test/bind", body.size()));
    for (std::size_t at = 0; at < body.size(); at += 4000) {
      ASSERT_TRUE(c.Send(body.substr(at, 4000)));
      std::this_thread::sleep_for(100ms);
    }
    const auto answer = c.ReadResponse(10s);
    EXPECT_EQ(RawConn::StatusOf(answer), 200);
    EXPECT_NE(answer.find(std::string(60000, 's')), std::string::npos);
  }
  ExpectServing();
}

/// A 20 MB user name at sign-in is logged cut to 2 KiB and its length; a
/// short one exactly.
TEST_F(HttpLimits, LoggedParametersAreCut) {
  const std::string name(20 << 20, 'u');
  const auto res = server_->Call("POST", "/api/sys/accounts/login", R"({"username":")" + name + R"(","password":"x"})");
  EXPECT_EQ(res.Status, 200);
  EXPECT_TRUE(server_->WaitForLog("\n--> \"" + std::string(2048, 'u') + "...(20971520 bytes)\"\n"));
  server_->Call("POST", "/api/sys/accounts/login", R"({"username":"短名字","password":"x"})");
  EXPECT_TRUE(server_->WaitForLog("\n--> \"短名字\"\n"));
  EXPECT_LT(server_->Process().Stderr().size(), 1u << 20) << "the long name should not reach the log";
}

/// Requests that do not parse are answered 400 before the close.
TEST_F(HttpLimits, MalformedRequestsAnswer400) {
  for (const char* req : {"GARBAGE\r\n\r\n", "GET /api/test/list HTTP/1.1\r\nNo colon here\r\n\r\n",
                          "POST /api/test/bind HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
                          "GET /api/test/list HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                          "GET /api/test/list?a=%zz HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(req);
    RawConn c(server_->Port());
    c.Send(req);
    const auto answer = c.ReadResponse(5s);
    EXPECT_EQ(RawConn::StatusOf(answer), 400) << answer;
    EXPECT_TRUE(c.WaitClosed(5s));
  }
  ExpectServing();
}


/// The kernel's timer of a TCP connection in /proc/net/tcp{,6} ("tr": 0 none,
/// 1 retransmit, 2 keepalive, ...) for the connection from local port `local`
/// to remote port `remote`; -1 when there is none. Each table is read whole
/// and only the lines that name the port are parsed: on a busy machine the
/// tables hold tens of thousands of connections, and parsing every line took
/// longer (under ASan) than the server keeps an idle connection open.
int TcpTimer(unsigned local, unsigned remote) {
  char want[16];
  std::snprintf(want, sizeof want, ":%04X ", local);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::ostringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    for (auto at = text.find(want); at != std::string::npos; at = text.find(want, at + 1)) {
      const auto begin = text.rfind('\n', at) + 1;
      const auto end = text.find('\n', at);
      std::istringstream fields(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
      std::string slot, localAddr, remoteAddr, state, queues, timer;
      fields >> slot >> localAddr >> remoteAddr >> state >> queues >> timer;
      const auto port = [](const std::string& addr) { return std::stoul(addr.substr(addr.rfind(':') + 1), nullptr, 16); };
      if (state == "01" && port(localAddr) == local && port(remoteAddr) == remote) return std::stoi(timer.substr(0, 2));
    }
  }
  return -1;
}

/// Accepted connections carry TCP keepalive, so that a peer gone without a
/// FIN is found by the kernel: the server's end of an idle connection runs
/// the keepalive timer, the client's own end (no keepalive) none.
TEST_F(HttpLimits, AcceptedConnectionsKeepAlive) {
  RawConn c(server_->Port());
  c.Send("GET /api/test/list HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(RawConn::StatusOf(c.ReadResponse(5s)), 200);  // accepted, and kept open for the next request
  sockaddr_in6 addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(c.Fd(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const unsigned clientPort = ntohs(addr.sin6_port);  // the same place in sockaddr_in
  // The table is read while other connections come and go, so one reading
  // may miss the line; and the server's end shows the retransmit timer (1)
  // until the client acknowledged the answer. Look again until it settles.
  int server = -1, client = -1;
  EXPECT_TRUE(testsupport::WaitFor([&] {
    server = TcpTimer(server_->Port(), clientPort);
    client = TcpTimer(clientPort, server_->Port());
    return server == 2 && client == 0;
  }, 10s)) << "server's end timer " << server << ", client's end timer " << client;
}

}  // namespace
