// A read that fails is a failure: with the console's database away, every
// read route answers the server-error envelope (the cause logged), never an
// empty page, an empty tree or "not found"; and answers again once it is back.
#include "base/ctx/token.hpp"
#include "tests/support/console_server.hpp"
#include "tests/support/private_mariadb.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace {

using testsupport::ConsoleServer;

constexpr const char* kServerError = R"({"code":500,"msg":"server error","data":null})";

struct Call {
  const char* method;
  const char* target;
  const char* body;
};

// Reads of every feature; each answers code 200 while the database is up.
const Call kReads[] = {
    {"GET", "/api/sys/accounts", ""},
    {"GET", "/api/sys/accounts/1/roleIds", ""},
    {"GET", "/api/sys/accounts/1/roles", ""},
    {"GET", "/api/sys/accounts/1/resources", ""},
    {"GET", "/api/sys/resources", ""},
    {"GET", "/api/sys/resources/1", ""},
    {"GET", "/api/sys/roles", ""},
    {"GET", "/api/sys/roles/1/resourceIds", ""},
    {"GET", "/api/sys/roles/1/resources", ""},
    {"GET", "/api/machines", ""},
    {"GET", "/api/machines/1/scripts", ""},
    {"GET", "/api/dbs", ""},
    {"GET", "/api/dbs/1/sql", ""},
};

TEST(ReadFailures, DatabaseAwayAnswersServerError) {
  testsupport::PrivateMariaDb mdb;
  ConsoleServer server("readfail", mdb.Env(), {.TestRoutes = false});
  server.Schema().Run(
      "INSERT INTO t_account (id, username, password, status) VALUES (1, 'admin', MD5('pw'), 1)");
  server.Schema().Run("INSERT INTO t_resource (id, pid, type, status, code, name) VALUES (1, 0, 1, 1, 'r', 'r')");
  server.Schema().Run(
      "INSERT INTO t_machine (id, name, ip, port, username, password) VALUES (1, 'm', '127.0.0.1', 1, 'u', 'p')");
  const std::map<std::string, std::string> auth{{"Authorization", ctx::SignToken(server.JwtKey(), 1, "admin")}};
  const auto code = [&](const Call& c) {
    const auto res = server.Call(c.method, c.target, c.body, auth);
    return std::pair{boost::json::parse(res.Body).at("code").as_int64(), res.Body};
  };
  for (const auto& c : kReads) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(code(c).first, 200) << code(c).second;
  }

  mdb.Stop();
  for (const auto& c : kReads) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(server.Call(c.method, c.target, c.body, auth).Body, kServerError);
  }
  // Sign-in does not read a failure as a wrong password, nor a machine's
  // update as a missing machine; a database's console not as a missing one.
  EXPECT_EQ(server.Call("POST", "/api/sys/accounts/login", R"({"username":"admin","password":"pw"})").Body,
            kServerError);
  EXPECT_EQ(server.Call("POST", "/api/machines", R"({"id":1,"name":"m2"})", auth).Body, kServerError);
  EXPECT_EQ(server.Call("POST", "/api/dbs/1/sql", R"({"sql":"select 1","type":1})", auth).Body, kServerError);
  EXPECT_EQ(server.Call("GET", "/api/dbs/1/t-metadata", "", auth).Body, kServerError);
  // The client of a machine keeps its own message; the log names the cause.
  EXPECT_EQ(boost::json::parse(server.Call("GET", "/api/machines/1/top", "", auth).Body).at("msg"), "获取客户端错误");
  EXPECT_TRUE(server.WaitForLog("获取客户端错误: ")) << server.Process().Stderr();
  EXPECT_EQ(server.Process().Stderr().find("获取客户端错误: 机器不存在"), std::string::npos);
  EXPECT_TRUE(server.WaitForLog("Can't connect")) << server.Process().Stderr();

  mdb.Start();
  for (const auto& c : kReads) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(code(c).first, 200) << code(c).second;
  }
  EXPECT_EQ(boost::json::parse(server.Call("POST", "/api/sys/accounts/login", R"({"username":"admin","password":"pw"})").Body)
                .at("code"),
            200);
}

}  // namespace
