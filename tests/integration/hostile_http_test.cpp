// Requests no well-behaved client sends, over real sockets: malformed request
// lines, heads and chunked bodies, pipelines, HTTP/1.0, NUL bytes, bad
// percent-encoding, slow heads and bodies, half-closed and reset sockets, and
// thousands of idle connections. Each gets a clear answer or a closed
// connection, and after each the server answers normal requests, stays within
// its memory bound and has logged no crash.
#include "tests/support/console_server.hpp"
#include "tests/support/hostile.hpp"
#include "tests/support/proc_stat.hpp"
#include "tests/support/raw_conn.hpp"
#include "tests/support/slack.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::ConsoleOptions;
using testsupport::ConsoleServer;
using testsupport::RawConn;
using testsupport::ServingCheck;

namespace {

// What one attack may add to the server's resident memory.
// The fixture's read timeout: 2 s, stretched in sanitizer builds so that the
// bounds below, taken from it, hold there too.
constexpr std::chrono::seconds kReadTimeout = testsupport::Slackened(std::chrono::seconds(2));
constexpr std::uint64_t kRssBound = 128ull << 20;
// Any answer: the status is only checked when the row names one.
constexpr int kClosed = 0;

const std::string kList = "GET /api/test/list HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kListBody = R"({"code":200,"msg":"success","data":[1,2,3]})";

class HostileHttp : public testsupport::HostileSuite<HostileHttp, kRssBound> {
 public:
  static ConsoleOptions Options() {
    ConsoleOptions o;
    o.ExtraServerYaml = "  read-timeout: " + std::to_string(kReadTimeout.count()) + "\n  max-body-bytes: 1048576\n";
    return o;
  }

 protected:

  struct Row {
    const char* name;
    std::string request;
    int status;  // the answer's status, or kClosed: closed, any answer or none
  };

  /// Sends each row's bytes on a connection of its own, checks the answer,
  /// that the connection ends, and that the server goes on serving.
  static void RunTable(const std::vector<Row>& rows) {
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      RawConn c(server_->Port());
      ASSERT_TRUE(c.Connected());
      c.Send(r.request);
      const auto answer = c.ReadResponse(10s);
      if (r.status != kClosed) {
        EXPECT_EQ(RawConn::StatusOf(answer), r.status) << answer.substr(0, 300);
      }
      if (r.status >= 400 || r.status == kClosed) {
        // Whatever the request carried after its head is never served.
        const auto more = c.ReadUntil("HTTP/1.", 10s);
        EXPECT_EQ(more.find("HTTP/1."), std::string::npos) << "served after the refusal: " << more.substr(0, 300);
        EXPECT_TRUE(c.WaitClosed(10s)) << "the connection stays open";
      }
      check_->Expect();
    }
  }
};

std::string Post(const std::string& headers, const std::string& body) {
  return "POST /api/test/bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + headers + "\r\n" + body;
}

std::string Chunked(const std::string& chunks) { return Post("Transfer-Encoding: chunked\r\n", chunks); }

TEST_F(HostileHttp, MalformedRequestLinesAndMethods) {
  RunTable({
      {"not http at all", "GARBAGE\r\n\r\n", 400},
      {"method only", "GET\r\n\r\n", 400},
      {"no version", "GET /api/test/list\r\n\r\n", 400},
      {"words after the version", "GET /api/test/list HTTP/1.1 extra\r\nHost: x\r\n\r\n", 400},
      {"two spaces", "GET  /api/test/list HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"unknown protocol", "GET /api/test/list FTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"version digits", "GET /api/test/list HTTP/1.x\r\nHost: x\r\n\r\n", 400},
      {"separator in the method", "G@T /api/test/list HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"unknown method", "BREW /api/test/list HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"lower-case method", "get /api/test/list HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"method of 60 KB", std::string(60000, 'M') + " / HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"method past the head limit", std::string(70000, 'M') + " / HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      {"target past the head limit", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      {"relative target", "GET api/test/list HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"control byte in the target", "GET /api/\x01test HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bare LF line ends", "GET /api/test/list HTTP/1.1\nHost: x\n\n", 400},
      {"field without a colon", "GET /api/test/list HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"space in a field name", "GET /api/test/list HTTP/1.1\r\nHo st: x\r\n\r\n", 400},
      {"empty field name", "GET /api/test/list HTTP/1.1\r\n: x\r\n\r\n", 400},
      {"folded field", "GET /api/test/list HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n" + kList, 400},
      {"field folded with a tab", "GET /api/test/list HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n" + kList, 400},
      {"space before the first field", "GET /api/test/list HTTP/1.1\r\n Host: x\r\n\r\n" + kList, 400},
      {"20,000 small fields", "GET /api/test/list HTTP/1.1\r\n" + [] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
         return s;
       }() + "\r\n", 431},
  });
}

TEST_F(HostileHttp, NulBytesAndPercentEncoding) {
  using namespace std::string_literals;
  RunTable({
      {"NUL in the target", "GET /api/test/\0list HTTP/1.1\r\nHost: x\r\n\r\n"s, 400},
      {"NUL in a field value", "GET /api/test/list HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s, 400},
      {"NUL in a field name", "GET /api/test/list HTTP/1.1\r\nHost: x\r\nX\0A: a\r\n\r\n"s, 400},
      {"NUL before the request", "\0GET /api/test/list HTTP/1.1\r\nHost: x\r\n\r\n"s, 400},
      {"encoded NUL in the path", "GET /api/test/list%00 HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"percent without digits", "GET /api/test/list% HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"percent with one digit", "GET /api/test/list%4 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"percent with non-hex digits", "GET /api/test/%zzlist HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad percent in the query", "GET /api/test/query?a=%g1 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"encoded slash is routed as decoded", "GET /api/test%2Flist HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"overlong UTF-8 dot dot", "GET /api/test/%c0%ae%c0%ae/list HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"well-encoded path", "GET /api/test/%6Cist HTTP/1.1\r\nHost: x\r\n\r\n", 200},
  });
}

TEST_F(HostileHttp, LengthsAndChunkedBodies) {
  const std::string body = R"({"username":"c"})";
  RunTable({
      {"negative length", Post("Content-Length: -1\r\n", body), 400},
      {"length not a number", Post("Content-Length: abc\r\n", body), 400},
      {"two different lengths", Post("Content-Length: 16\r\nContent-Length: 17\r\n", body), 400},
      {"list of one length repeated", Post("Content-Length: 16, 16\r\n", body), 200},
      {"list of different lengths", Post("Content-Length: 16, 17\r\n", body), 400},
      {"length past 64 bits", Post("Content-Length: 99999999999999999999999\r\n", body), 400},
      {"length past the body limit", Post("Content-Length: 2000000\r\n", body), 413},
      {"length and chunked", Post("Content-Length: 16\r\nTransfer-Encoding: chunked\r\n", "10\r\n" + body + "\r\n0\r\n\r\n"), 400},
      {"chunked not last", Post("Transfer-Encoding: chunked, gzip\r\n", "10\r\n" + body + "\r\n0\r\n\r\n"), 400},
      {"unknown coding", Post("Transfer-Encoding: rot13\r\n", body), 400},
      {"chunk size not hex", Chunked("zz\r\n" + body + "\r\n0\r\n\r\n"), 400},
      {"negative chunk size", Chunked("-10\r\n" + body + "\r\n0\r\n\r\n"), 400},
      {"chunk size past 64 bits", Chunked("fffffffffffffffff\r\nx\r\n0\r\n\r\n"), 400},
      {"chunk size with 16 hex digits", Chunked("ffffffffffffffff\r\nx\r\n0\r\n\r\n"), 413},
      {"chunks past the body limit", Chunked("100000\r\n" + std::string(0x100000, ' ') + "\r\n1\r\n \r\n0\r\n\r\n"), 413},
      {"chunk without its line end", Chunked("10\r\n" + body + "XX0\r\n\r\n"), 400},
      {"chunk size line without line end", Chunked("10" + std::string(70000, ' ')), 431},
      {"long chunk extension", Chunked("10;" + std::string(70000, 'e') + "\r\n" + body + "\r\n0\r\n\r\n"), 431},
      {"bad chunk extension", Chunked("10;=\r\n" + body + "\r\n0\r\n\r\n"), 400},
      {"chunk extension accepted", Chunked("10;name=value\r\n" + body + "\r\n0\r\n\r\n"), 200},
      {"truncated chunk", Chunked("10\r\n{\"user"), kClosed},
      {"truncated length body", Post("Content-Length: 16\r\n", "{\"user"), kClosed},
      {"no last chunk", Chunked("10\r\n" + body + "\r\n"), kClosed},
  });
}

/// A head whose body boundary is in doubt is refused and its connection
/// closed: the request that follows in the same bytes (here the list) is
/// never served. Codings compare without regard to letter case.
TEST_F(HostileHttp, SmugglingCodingsAndHost) {
  const std::string body = R"({"username":"c"})";
  const std::string chunks = "10\r\n" + body + "\r\n0\r\n\r\n";
  RunTable({
      {"coding xchunked", Post("Transfer-Encoding: xchunked\r\n", kList), 400},
      {"coding identity", Post("Transfer-Encoding: identity\r\n", kList), 400},
      {"chunked then identity", Post("Transfer-Encoding: chunked, identity\r\n", chunks + kList), 400},
      {"chunked twice", Post("Transfer-Encoding: chunked, chunked\r\n", chunks + kList), 400},
      {"chunked in a field before identity",
       Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", chunks + kList), 400},
      {"empty coding", Post("Transfer-Encoding: \r\n", kList), 400},
      {"identity with a length", Post("Transfer-Encoding: identity\r\nContent-Length: 16\r\n", body + kList), 400},
      {"unknown coding under chunked", Post("Transfer-Encoding: gzip, chunked\r\n", chunks + kList), 501},
      {"chunked in HTTP/1.0",
       "POST /api/test/bind HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + kList,
       400},
      {"no Host", "GET /api/test/list HTTP/1.1\r\n\r\n" + kList, 400},
      {"two Host fields", "GET /api/test/list HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + kList, 400},
      {"two Host fields in HTTP/1.0",
       "GET /api/test/list HTTP/1.0\r\nConnection: keep-alive\r\nHost: x\r\nHost: y\r\n\r\n" + kList, 400},
  });
  // Accepted forms: the coding in capitals, spread over two fields with an
  // empty one, and HTTP/1.0 without Host; the next request is served in turn.
  for (const std::string& req : {Post("Transfer-Encoding: CHUNKED\r\n", chunks),
                                 Post("Transfer-Encoding: ,\r\nTransfer-Encoding: Chunked\r\n", chunks),
                                 std::string("GET /api/test/list HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")}) {
    SCOPED_TRACE(req);
    RawConn c(server_->Port());
    ASSERT_TRUE(c.Send(req + kList));
    const auto all = c.ReadUntil(kListBody, 10s);
    EXPECT_EQ(RawConn::StatusOf(all), 200) << all.substr(0, 300);
    EXPECT_NE(all.find(kListBody), std::string::npos) << all.substr(0, 300);
  }
  check_->Expect();
}

/// A multipart route gets a form with its error when no body comes: none
/// announced, an empty one, or one refused unread.
TEST_F(HostileHttp, MultipartRouteWithoutABody) {
  const std::string head = "POST /api/test/upload HTTP/1.1\r\nHost: x\r\n";
  for (const std::string& req : {head + "Content-Type: multipart/form-data; boundary=b\r\n\r\n",
                                 head + "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 0\r\n\r\n",
                                 head + "Content-Type: text/plain\r\n\r\n", head + "\r\n"}) {
    SCOPED_TRACE(req);
    RawConn c(server_->Port());
    c.Send(req);
    const auto answer = c.ReadResponse(10s);
    EXPECT_EQ(RawConn::StatusOf(answer), 200) << answer;
    EXPECT_NE(answer.find(R"({"error":")"), std::string::npos) << answer;
    EXPECT_EQ(answer.find(R"({"error":"")"), std::string::npos) << "an empty body is not a well-formed form";
    EXPECT_NE(answer.find(R"("fields":[],"files":[]})"), std::string::npos) << answer;
    check_->Expect();
  }
}

/// Requests sent back to back are answered in order on one connection; an
/// HTTP/1.0 request is answered as 1.0 and closed unless it asks to stay.
TEST_F(HostileHttp, PipeliningAndHttp10) {
  {
    RawConn c(server_->Port());
    std::string pipeline;
    for (int i = 0; i < 50; ++i) pipeline += kList;
    pipeline += Post("Content-Length: 16\r\n", R"({"username":"p"})");
    pipeline += "GET /api/test/path/-9 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(c.Send(pipeline));
    const auto all = c.ReadUntil(R"("data":-9})", 10s);
    std::vector<std::size_t> answers;
    for (auto at = all.find("HTTP/1.1 "); at != std::string::npos; at = all.find("HTTP/1.1 ", at + 1)) answers.push_back(at);
    ASSERT_EQ(answers.size(), 52u) << all.substr(0, 300);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(RawConn::StatusOf(std::string_view(all).substr(answers[i])), 200);
      const auto want = i < 50 ? kListBody : i == 50 ? R"("username":"p")" : R"("data":-9})";
      EXPECT_NE(all.find(want, answers[i]), std::string::npos);
    }
    EXPECT_LT(all.find(R"("username":"p")"), answers[51]) << "answers in the order of their requests";
    EXPECT_TRUE(c.WaitClosed(10s));
  }
  {
    RawConn c(server_->Port());
    c.Send("GET /api/test/list HTTP/1.0\r\n\r\n");
    const auto answer = c.ReadResponse(10s);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.0 200") << answer;
    EXPECT_NE(answer.find(kListBody), std::string::npos);
    EXPECT_TRUE(c.WaitClosed(10s)) << "HTTP/1.0 closes after the answer";
  }
  {
    RawConn c(server_->Port());
    c.Send("GET /api/test/list HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(RawConn::StatusOf(c.ReadResponse(10s)), 200);
    c.Send("GET /api/test/list HTTP/1.0\r\n\r\n");
    EXPECT_EQ(RawConn::StatusOf(c.ReadResponse(10s)), 200) << "keep-alive was asked for";
    EXPECT_TRUE(c.WaitClosed(10s));
  }
  check_->Expect();
}

/// A head trickled a byte at a time is cut off at the read timeout even
/// though bytes keep coming; a body below the minimum rate gets 408.
TEST_F(HostileHttp, SlowHeadsAndSlowBodies) {
  {
    RawConn c(server_->Port());
    const auto start = std::chrono::steady_clock::now();
    const std::string head = "GET /api/test/list HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(1000, 's');
    bool open = true;
    for (std::size_t i = 0; i < head.size() && open && std::chrono::steady_clock::now() - start < 7 * kReadTimeout; ++i) {
      open = c.Send(head.substr(i, 1));
      pollfd p{c.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) break;  // the server answered or closed
    }
    EXPECT_TRUE(c.WaitClosed(5 * kReadTimeout));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5 * kReadTimeout) << "the head may take one read timeout in all";
  }
  {
    RawConn c(server_->Port());
    c.Send(Post("Content-Length: 100000\r\n", ""));
    std::string answer;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 15s) {
      if (!c.Send("          ")) break;  // 10 bytes each 100 ms: far below the minimum rate
      answer += c.ReadUntil("\r\n\r\n", 100ms);
      if (!answer.empty()) break;
    }
    answer += c.ReadResponse(5s);
    EXPECT_EQ(RawConn::StatusOf(answer), 408) << answer;
    EXPECT_TRUE(c.WaitClosed(10s));
  }
  check_->Expect();
}

/// A client that ends its sending side still gets its answer; one that stops
/// halfway is closed at once; one that resets or leaves while its request
/// runs costs nothing lasting.
TEST_F(HostileHttp, HalfClosedAndResetSockets) {
  {
    RawConn c(server_->Port());
    c.Send(kList);
    ::shutdown(c.Fd(), SHUT_WR);
    const auto answer = c.ReadResponse(10s);
    EXPECT_EQ(RawConn::StatusOf(answer), 200);
    EXPECT_NE(answer.find(kListBody), std::string::npos);
    EXPECT_TRUE(c.WaitClosed(10s));
  }
  for (const std::string& part : {std::string("GET /api/test/li"), Post("Content-Length: 16\r\n", "{\"use")}) {
    SCOPED_TRACE(part);
    RawConn c(server_->Port());
    c.Send(part);
    ::shutdown(c.Fd(), SHUT_WR);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.WaitClosed(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kReadTimeout * 3 / 4) << "closed on the end, not at the read timeout";
  }
  for (const std::string& req :
       {std::string("GET /api/test/sleep?ms=300 HTTP/1.1\r\nHost: x\r\n\r\n"),
        std::string("GET /api/test/stream?size=104857600 HTTP/1.1\r\nHost: x\r\n\r\n"),
        Post("Content-Length: 100000\r\n", std::string(50000, ' '))}) {
    SCOPED_TRACE(req.substr(0, 40));
    for (const bool reset : {false, true}) {
      RawConn c(server_->Port());
      c.Send(req);
      c.ReadUntil("\r\n\r\n", 100ms);
      if (reset) {
        linger l{1, 0};
        ::setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      // The RawConn closes here, with a reset when linger is zero.
    }
  }
  std::this_thread::sleep_for(500ms);
  check_->Expect();
}

int ConnectNonBlocking(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// 5,000 connections that send nothing, or half a head, do not keep others
/// from being served, and cost a bounded amount of memory each.
TEST(HostileIdle, FiveThousandIdleConnections) {
  constexpr int kIdle = 5000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < kIdle + 200) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, kIdle + 1000);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < kIdle + 200) GTEST_SKIP() << "the descriptor limit of this test is " << lim.rlim_cur;
  ConsoleOptions o;
  o.ExtraServerYaml = "  read-timeout: 60\n";
  ConsoleServer server("hostile_idle", o);
  ServingCheck check(server, kRssBound);
  std::vector<int> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    const int fd = ConnectNonBlocking(server.Port());
    ASSERT_GE(fd, 0) << "connection " << i;
    if (i % 2) ::send(fd, "GET /api/test/list HTTP/1.1\r\nHo", 31, MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  // Every idle connection is still open: a closed one reads as readable.
  std::this_thread::sleep_for(500ms);
  int open = 0;
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) ++open;
  }
  EXPECT_EQ(open, kIdle);
  for (int i = 0; i < 100; ++i) {
    const auto res = server.Call("GET", "/api/test/list");
    ASSERT_EQ(res.Status, 200) << i;
  }
  check.Expect();
  const auto withIdle = testsupport::RssBytes(server.Process().Pid());
  RecordProperty("rss_base_mib", static_cast<int>(check.BaseRss() >> 20));
  RecordProperty("rss_with_idle_mib", static_cast<int>(withIdle >> 20));
  for (int fd : idle) ::close(fd);
  std::this_thread::sleep_for(500ms);
  check.Expect();
}

}  // namespace
