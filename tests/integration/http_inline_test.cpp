// Routes declared inline run on the connection's strand, the others on a
// worker; an inline route that blocks all the same aborts a build with
// assertions at its first request, so that the mistake shows in a test.
#include "base/ctx/token.hpp"
#include "tests/support/suite_fixtures.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::ConsoleOptions;
using testsupport::ConsoleServer;

namespace {

class InlineRoutes : public testsupport::ConsoleSuite<InlineRoutes> {};

TEST_F(InlineRoutes, RunWhereTheyAreDeclared) {
  const auto token = ctx::SignToken(server_->JwtKey(), 7, "ops");
  struct Row {
    const char* target;
    bool withToken;
    const char* expect;
  } rows[] = {
      {"/api/test/where/inline", false, R"({"code":200,"msg":"success","data":"io"})"},
      {"/api/test/where/worker", false, R"({"code":200,"msg":"success","data":"worker"})"},
      {"/api/test/ping", true, R"({"code":200,"msg":"success","data":"pong"})"},
      {"/api/test/ping", false, R"({"code":501,"msg":"token error","data":null})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.target) + (r.withToken ? " with a token" : ""));
    std::map<std::string, std::string> headers;
    if (r.withToken) headers["Authorization"] = token;
    const auto res = server_->Call("GET", r.target, "", headers);
    EXPECT_EQ(res.Status, 200);
    EXPECT_EQ(res.Body, r.expect);
  }
}

TEST(InlineRoutesBlocking, ABlockingCallAbortsABuildWithAssertions) {
#ifdef NDEBUG
  GTEST_SKIP() << "built without assertions: the check is off";
#else
  ConsoleServer server("inline_blocking");
  try {
    server.Call("GET", "/api/test/where/inline-db");
  } catch (const std::exception&) {
    // the connection ends with the process
  }
  const auto status = server.Process().Wait(10s);
  ASSERT_TRUE(status.has_value()) << "the console still runs";
  EXPECT_NE(*status, 0);
  EXPECT_NE(server.Process().Stderr().find("blocking call on an I/O thread: a MySQL call"), std::string::npos)
      << server.Process().Stderr();
#endif
}

}  // namespace
