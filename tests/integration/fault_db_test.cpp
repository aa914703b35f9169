// A managed database server stopped while console queries run on it: each
// request fails with the console's message at once instead of waiting out
// its statement, nothing crashes, and once the server is back the pool hands
// out working connections again.
#include "base/ctx/token.hpp"
#include "tests/support/console_server.hpp"
#include "tests/support/db_console.hpp"
#include "tests/support/hostile.hpp"
#include "tests/support/private_mariadb.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(FaultDb, ServerStoppedDuringLongQueries) {
  testsupport::PrivateMariaDb managedServer;
  testsupport::TestSchema managed(managedServer.Env(), "faultdb_managed", false);
  managed.Run("CREATE TABLE t (n INT); INSERT INTO t VALUES (42)");
  testsupport::ConsoleOptions o;
  o.TestRoutes = false;
  testsupport::ConsoleServer server("faultdb", o);
  testsupport::InsertDb(server.Schema(), testsupport::MysqlRecord(managedServer.Env(), managed.Name(), 1, "stopping"));
  const auto token = ctx::SignToken(server.JwtKey(), 7, "ops");
  // The envelope's code and msg (or data as text) of a console query.
  const auto run = [&](const std::string& sql) {
    const auto res = boost::json::parse(
        server.Call("GET", testsupport::SelectTarget(1, sql), "", {{"Authorization", token}}).Body);
    if (res.at("code") != 200) return "failed: " + std::string(res.at("msg").as_string());
    return boost::json::serialize(res.at("data"));
  };
  ASSERT_EQ(run("select n from t"), R"([{"n":"42"}])");

  constexpr int kLong = 4;
  std::vector<std::future<std::string>> long_;
  for (int i = 0; i < kLong; ++i)
    long_.push_back(std::async(std::launch::async, [&] { return run("select sleep(60) s, n from t"); }));
  std::this_thread::sleep_for(1500ms);  // all of them on the server
  const auto stopAt = std::chrono::steady_clock::now();
  managedServer.Stop();
  for (int i = 0; i < kLong; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(long_[i].wait_for(30s), std::future_status::ready) << "the request waits on a stopped server";
    const auto got = long_[i].get();
    // MariaDB may end a running sleep() at shutdown (it returns 1) rather
    // than the connection; either ends the request well before 60 s.
    EXPECT_TRUE(got.starts_with("failed: 查询失败: ") || got == R"([{"s":"1","n":"42"}])") << got;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 30s);
  EXPECT_TRUE(run("select n from t").starts_with("failed: 查询失败: ")) << "while the server is away";

  managedServer.Start();
  EXPECT_EQ(run("select n from t"), R"([{"n":"42"}])") << "the pool recovers at the first statement";
  // Every connection handed out works again, not only the first.
  std::vector<std::future<std::string>> after;
  for (int i = 0; i < 8; ++i) after.push_back(std::async(std::launch::async, [&] { return run("select n from t"); }));
  for (auto& f : after) EXPECT_EQ(f.get(), R"([{"n":"42"}])");
  ASSERT_TRUE(server.Process().Running());
  std::string marker;
  EXPECT_FALSE(testsupport::LooksLikeCrash(server.Process().Stderr(), &marker)) << marker;
}

}  // namespace
