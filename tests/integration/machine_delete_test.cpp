// Removing a machine over real HTTP against a private sshd: the code it
// demands, its file entries and scripts going with it, its cached SSH
// connection closed (counted on the sshd side) and later requests for it
// failing cleanly, while other machines and the machine itself stay as they were.
#include "tests/support/machine_console.hpp"
#include "tests/support/sshd_env.hpp"
#include "tests/support/sys_console.hpp"
#include "tests/support/wait_for.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using testsupport::Failure;
using testsupport::Success;
using testsupport::SysConsole;
using namespace std::chrono_literals;

namespace {

TEST(MachineDelete, RemovesTheMachineWithWhatItHolds) {
  testsupport::PrivateSshd sshd;
  SysConsole c("machine_delete");
  c.Reset();
  const auto token = c.Operator({"machine:del"});
  const auto& env = sshd.Env();
  for (const char* name : {"doomed", "kept", "bare"}) {
    ASSERT_EQ(c.Call("POST", "/api/machines", token, testsupport::MachineBody(env, name, env.Password)).Body, Success());
  }
  const auto doomed = c.Scalar("SELECT id FROM {db}.t_machine WHERE name = 'doomed'");
  const auto kept = c.Scalar("SELECT id FROM {db}.t_machine WHERE name = 'kept'");
  c.Sql("INSERT INTO t_machine_file (name, machine_id, type, path) VALUES ('log', " + doomed + ", 1, '/var/log'), "
        "('conf', " + doomed + ", 2, '/etc/app.conf'), ('log', " + kept + ", 1, '/var/log')");
  c.Sql("INSERT INTO t_machine_script (name, machine_id, type, script) VALUES ('ls', " + doomed + ", 1, 'ls'), "
        "('df', " + kept + ", 1, 'df -h'), ('shared', 9999999, 1, 'uptime')");

  const auto top = [&](const std::string& id) { return c.Call("GET", "/api/machines/" + id + "/top", token); };
  ASSERT_EQ(top(doomed).Code(), 200) << top(doomed).Body;
  ASSERT_TRUE(testsupport::WaitFor([&] { return sshd.CountConnections() == 1; }, 10s));
  // (Running top leaves its settings directory in the home.)
  const std::string home = testsupport::ShellOutput("ls -laR --time-style=+%s " + env.Home());

  // Without a token or without the code nothing goes.
  for (const auto& t : {std::string(), c.Token(5, "viewer")}) {
    SCOPED_TRACE(t.empty() ? "no token" : "no code");
    EXPECT_EQ(c.Call("DELETE", "/api/machines/" + doomed, t).Body, Failure("token error", 501));
  }
  EXPECT_EQ(c.Scalar("SELECT COUNT(*) FROM {db}.t_machine"), "3");
  EXPECT_EQ(sshd.CountConnections(), 1);

  EXPECT_EQ(c.Call("DELETE", "/api/machines/" + doomed, token).Body, Success());
  EXPECT_EQ(c.Scalar("SELECT GROUP_CONCAT(name ORDER BY id) FROM {db}.t_machine"), "kept,bare");
  EXPECT_EQ(c.Scalar("SELECT GROUP_CONCAT(CONCAT(name, '@', machine_id) ORDER BY id) FROM {db}.t_machine_file"),
            "log@" + kept);
  EXPECT_EQ(c.Scalar("SELECT GROUP_CONCAT(CONCAT(name, '@', machine_id) ORDER BY id) FROM {db}.t_machine_script"),
            "df@" + kept + ",shared@9999999");
  // Its cached connection is closed.
  EXPECT_TRUE(testsupport::WaitFor([&] { return sshd.CountConnections() == 0; }, 10s)) << sshd.CountConnections();

  struct Row {
    const char* name;
    std::string method, target;
    boost::json::value expect;
  } rows[] = {
      {"status of the removed machine", "GET", "/api/machines/" + doomed + "/top", Failure("获取客户端错误")},
      {"removed again", "DELETE", "/api/machines/" + doomed, Failure("机器不存在")},
      {"id 0", "DELETE", "/api/machines/0", Failure("machineId错误")},
      {"not a number", "DELETE", "/api/machines/abc", Failure("machineId错误")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(c.Call(r.method, r.target, token).Body, r.expect);
  }
  EXPECT_EQ(sshd.CountConnections(), 0);
  EXPECT_TRUE(c.Server().WaitForLog("机器不存在"));

  // The other machine keeps working; nothing on the machine itself changed.
  EXPECT_EQ(top(kept).Code(), 200);
  EXPECT_EQ(sshd.CountConnections(), 1);
  EXPECT_EQ(testsupport::ShellOutput("ls -laR --time-style=+%s " + env.Home()), home);
  EXPECT_TRUE(c.Server().WaitForLog("[DELETE=/api/machines/" + doomed + "] : 删除机器"));

  // A machine without file entries or scripts goes as well.
  const auto bare = c.Scalar("SELECT id FROM {db}.t_machine WHERE name = 'bare'");
  EXPECT_EQ(c.Call("DELETE", "/api/machines/" + bare, token).Body, Success());
  EXPECT_EQ(c.Scalar("SELECT GROUP_CONCAT(name) FROM {db}.t_machine"), "kept");
  EXPECT_EQ(c.Scalar("SELECT COUNT(*) FROM {db}.t_machine_file"), "1");
  EXPECT_EQ(c.Scalar("SELECT COUNT(*) FROM {db}.t_machine_script"), "2");
}

}  // namespace
