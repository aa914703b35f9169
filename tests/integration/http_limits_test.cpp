// What a client without any rights can send: oversized heads and trailers,
// bodies past the limit or trickled, malformed requests. Each gets a clear
// answer or a closed connection, and the server keeps serving.
#include "tests/support/console_server.hpp"
#include "tests/support/raw_conn.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::ConsoleOptions;
using testsupport::ConsoleServer;
using testsupport::RawConn;

namespace {

class HttpLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ConsoleServer("http_limits"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static void ExpectServing() {
    ASSERT_TRUE(server_->Process().Running()) << server_->Process().Stderr();
    EXPECT_EQ(server_->Call("GET", "/api/test/list").Body, R"({"code":200,"msg":"success","data":[1,2,3]})");
  }
  static ConsoleServer* server_;
};
ConsoleServer* HttpLimits::server_ = nullptr;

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

}  // namespace
