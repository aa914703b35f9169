// Concurrent first requests over HTTP for one database the console has not
// opened yet.
#include "base/ctx/token.hpp"
#include "tests/support/console_server.hpp"
#include "tests/support/db_console.hpp"
#include "tests/support/managed_db_env.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

/// The requests share one pool: while five statements wait inside the server,
/// the other requests wait for a connection instead of opening more; then all succeed.
TEST(DbConsoleConcurrency, FirstRequestsShareOnePool) {
  testsupport::ManagedDbEnv managed("dbconsoleconc_managed");
  testsupport::ConsoleOptions o;
  o.TestRoutes = false;
  testsupport::ConsoleServer server("dbconsoleconc", o);
  testsupport::InsertDb(server.Schema(), managed.Record(1));
  const auto token = ctx::SignToken(server.JwtKey(), 7, "ops");

  testsupport::ServerGate gate(testsupport::ReadMysqlEnv());
  const auto target = testsupport::SelectTarget(1, gate.BlockingSql() + " g");
  constexpr int n = 12;
  std::vector<std::string> bodies(n);
  std::vector<std::thread> clients;
  for (int i = 0; i < n; ++i) {
    clients.emplace_back([&, i] { bodies[i] = server.Call("GET", target, "", {{"Authorization", token}}).Body; });
  }
  EXPECT_EQ(managed.WaitForConnections(5), 5);
  // Waiting for all n connections must end at five.
  EXPECT_EQ(managed.WaitForConnections(n, std::chrono::seconds(1)), 5);
  gate.Open();
  for (auto& c : clients) c.join();
  for (const auto& body : bodies) EXPECT_EQ(body, R"({"code":200,"msg":"success","data":[{"g":"1"}]})");
  EXPECT_EQ(managed.WaitForConnections(1), 1);  // the pool keeps one idle connection
  // Under ThreadSanitizer the console reports races on its standard error.
  EXPECT_EQ(server.Process().Stderr().find("ThreadSanitizer"), std::string::npos) << server.Process().Stderr();
}

}  // namespace
