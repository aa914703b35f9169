// A managed database server that restarts, is away for a while, or stops
// while console queries run on it: requests fail with the console's message
// at once instead of waiting out their statements, nothing crashes, and once
// the server is back the next statement runs on a new connection. The managed
// server is a private MariaDB of each test; the console's own schema stays on
// the shared one.
#include "base/ctx/token.hpp"
#include "tests/support/console_server.hpp"
#include "tests/support/db_console.hpp"
#include "tests/support/hostile.hpp"
#include "tests/support/private_mariadb.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

class ManagedDbOutage : public ::testing::Test {
 protected:
  ManagedDbOutage() {
    managed_.Run("CREATE TABLE t (n INT); INSERT INTO t VALUES (42)");
    testsupport::ConsoleOptions o;
    o.TestRoutes = false;
    server_ = std::make_unique<testsupport::ConsoleServer>("dboutage", o);
    testsupport::InsertDb(server_->Schema(), testsupport::MysqlRecord(managedServer_.Env(), managed_.Name(), 1, "outage"));
    token_ = ctx::SignToken(server_->JwtKey(), 7, "ops");
  }

  /// The data of a console query as text, or "failed: " and its msg.
  std::string Run(const std::string& sql) {
    const auto res = boost::json::parse(
        server_->Call("GET", testsupport::SelectTarget(1, sql), "", {{"Authorization", token_}}).Body);
    if (res.at("code") != 200) return "failed: " + std::string(res.at("msg").as_string());
    return boost::json::serialize(res.at("data"));
  }

  testsupport::PrivateMariaDb managedServer_;
  testsupport::TestSchema managed_{managedServer_.Env(), "dboutage_managed", false};
  std::unique_ptr<testsupport::ConsoleServer> server_;
  std::string token_;
};

TEST_F(ManagedDbOutage, NextStatementAfterManagedServerRestartSucceeds) {
  // The connection id of a successful statement, or the failure's msg.
  const auto run = [&] {
    const auto got = Run("select n, connection_id() c from t");
    if (got.starts_with("failed")) return got;
    const auto row = boost::json::parse(got).at(0);
    EXPECT_EQ(row.at("n"), "42");
    return std::string(row.at("c").as_string());
  };

  const auto first = run();
  ASSERT_FALSE(first.starts_with("failed")) << first;
  managedServer_.Restart();
  const auto afterRestart = run();
  EXPECT_FALSE(afterRestart.starts_with("failed")) << afterRestart;

  managedServer_.Stop();
  const auto away = run();
  EXPECT_TRUE(away.starts_with("failed: 查询失败: ")) << away;
  managedServer_.Start();
  const auto back = run();
  EXPECT_FALSE(back.starts_with("failed")) << back;
}

TEST_F(ManagedDbOutage, ServerStoppedDuringLongQueries) {
  ASSERT_EQ(Run("select n from t"), R"([{"n":"42"}])");

  constexpr int kLong = 4;
  std::vector<std::future<std::string>> long_;
  for (int i = 0; i < kLong; ++i)
    long_.push_back(std::async(std::launch::async, [&] { return Run("select sleep(60) s, n from t"); }));
  std::this_thread::sleep_for(1500ms);  // all of them on the server
  const auto stopAt = std::chrono::steady_clock::now();
  managedServer_.Stop();
  for (int i = 0; i < kLong; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(long_[i].wait_for(30s), std::future_status::ready) << "the request waits on a stopped server";
    const auto got = long_[i].get();
    // MariaDB may end a running sleep() at shutdown (it returns 1) rather
    // than the connection; either ends the request well before 60 s.
    EXPECT_TRUE(got.starts_with("failed: 查询失败: ") || got == R"([{"s":"1","n":"42"}])") << got;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 30s);
  EXPECT_TRUE(Run("select n from t").starts_with("failed: 查询失败: ")) << "while the server is away";

  managedServer_.Start();
  EXPECT_EQ(Run("select n from t"), R"([{"n":"42"}])") << "the pool recovers at the first statement";
  // Every connection handed out works again, not only the first.
  std::vector<std::future<std::string>> after;
  for (int i = 0; i < 8; ++i) after.push_back(std::async(std::launch::async, [&] { return Run("select n from t"); }));
  for (auto& f : after) EXPECT_EQ(f.get(), R"([{"n":"42"}])");
  ASSERT_TRUE(server_->Process().Running());
  std::string marker;
  EXPECT_FALSE(testsupport::LooksLikeCrash(server_->Process().Stderr(), &marker)) << marker;
}

}  // namespace
