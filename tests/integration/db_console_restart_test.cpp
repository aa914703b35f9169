// The console's pool to a managed database whose server restarts or is away
// for a while: the next statement runs on a new connection. The managed server
// is a private MariaDB of this test; the console's own schema stays on the
// shared one.
#include "base/ctx/token.hpp"
#include "tests/support/console_server.hpp"
#include "tests/support/db_console.hpp"
#include "tests/support/private_mariadb.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace {

TEST(DbConsoleRestart, NextStatementAfterManagedServerRestartSucceeds) {
  testsupport::PrivateMariaDb managedServer;
  testsupport::TestSchema managed(managedServer.Env(), "dbconsolerestart_managed", false);
  managed.Run("CREATE TABLE t (n INT); INSERT INTO t VALUES (42)");
  testsupport::ConsoleOptions o;
  o.TestRoutes = false;
  testsupport::ConsoleServer server("dbconsolerestart", o);
  testsupport::InsertDb(server.Schema(), testsupport::MysqlRecord(managedServer.Env(), managed.Name(), 1, "restarting"));
  const auto token = ctx::SignToken(server.JwtKey(), 7, "ops");
  const auto target = testsupport::SelectTarget(1, "select n, connection_id() c from t");
  // The connection id of a successful statement, or the failure's msg.
  const auto run = [&] {
    const auto res = boost::json::parse(server.Call("GET", target, "", {{"Authorization", token}}).Body);
    if (res.at("code") != 200) return "failed: " + std::string(res.at("msg").as_string());
    EXPECT_EQ(res.at("data").at(0).at("n"), "42");
    return std::string(res.at("data").at(0).at("c").as_string());
  };

  const auto first = run();
  ASSERT_FALSE(first.starts_with("failed")) << first;
  managedServer.Restart();
  const auto afterRestart = run();
  EXPECT_FALSE(afterRestart.starts_with("failed")) << afterRestart;

  managedServer.Stop();
  const auto away = run();
  EXPECT_TRUE(away.starts_with("failed: 查询失败: ")) << away;
  managedServer.Start();
  const auto back = run();
  EXPECT_FALSE(back.starts_with("failed")) << back;
}

}  // namespace
