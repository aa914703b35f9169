// The console keeps working when its database server goes away and comes back.
#include "tests/support/console_server.hpp"
#include "tests/support/private_mariadb.hpp"

#include <gtest/gtest.h>

using testsupport::ConsoleServer;

namespace {

TEST(ConsoleRestart, NextRequestAfterDatabaseRestartSucceeds) {
  testsupport::PrivateMariaDb mdb;
  // Declared after mdb, whose settings it takes, so it is destroyed first, while the database
  // object still exists.
  ConsoleServer server("restart", mdb.Env());
  const std::string ok = R"({"code":200,"msg":"success","data":0})";
  for (int i = 0; i < 5; ++i) ASSERT_EQ(server.Call("GET", "/api/test/db").Body, ok);

  mdb.Restart();
  // One call without a retry: the first request after the restart must already succeed.
  EXPECT_EQ(server.Call("GET", "/api/test/db").Body, ok);

  mdb.Stop();
  // With the database down the request still gets an answer, a generic error.
  EXPECT_EQ(server.Call("GET", "/api/test/db").Body, R"({"code":500,"msg":"server error","data":null})");
  mdb.Start();
  EXPECT_EQ(server.Call("GET", "/api/test/db").Body, ok);
  EXPECT_TRUE(server.Process().Running());
}

}  // namespace
