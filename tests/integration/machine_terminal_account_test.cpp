// What an account opened ends with the account: disabling it, or an
// administrator setting its password, ends its open terminals and its running
// script runs (real engine, real WebSocket client, the shared private sshd).
#include "tests/support/machine_console.hpp"
#include "tests/support/sys_console.hpp"
#include "tests/support/wait_for.hpp"
#include "tests/support/ws_client.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <future>

using namespace std::chrono_literals;
using testsupport::WsClient;
using testsupport::WsEndKind;

namespace {

constexpr std::uint64_t kWorker = 9100;

class TerminalAccount : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    console_ = new testsupport::SysConsole("terminal_account");
    // The administrator (9000) holds the codes; the worker account gets the
    // terminal and script codes through a role of its own.
    admin_ = new std::string(console_->Operator({"machine:terminal", "machine:script:run", "account:changeStatus",
                                                 "account:resetPassword"}));
    console_->AddAccount(kWorker, "worker", "worker-pw-1");
    console_->AddRole(kWorker, "workers");
    console_->GrantRole(kWorker, kWorker);
    console_->GrantResource(kWorker, 9001);
    console_->GrantResource(kWorker, 9002);
    const auto sshd = testsupport::SshdFromEnv();
    const auto saved =
        console_->Call("POST", "/api/machines", *admin_, testsupport::MachineBody(sshd, "acct", sshd.Password));
    ASSERT_EQ(saved.Code(), 200) << saved.Body;
    machineId_ = console_->Scalar("SELECT MAX(id) FROM `{db}`.t_machine");
    console_->Sql("INSERT INTO t_machine_script (name, machine_id, type, description, script) VALUES ('long', " +
                  machineId_ + ", 1, '', 'echo run-$$ > ~/acct-run-pid; sleep 60')");
    scriptId_ = console_->Scalar("SELECT MAX(id) FROM `{db}`.t_machine_script");
  }
  static void TearDownTestSuite() {
    delete console_;
    delete admin_;
  }

  static std::string login(const std::string& password) {
    const auto res = console_->Login("worker", password);
    EXPECT_EQ(res.Code(), 200) << res.Body;
    return std::string(res.Data().at("token").as_string());
  }

  static testsupport::SysConsole* console_;
  static std::string* admin_;
  static std::string machineId_;
  static std::string scriptId_;
};

testsupport::SysConsole* TerminalAccount::console_ = nullptr;
std::string* TerminalAccount::admin_ = nullptr;
std::string TerminalAccount::machineId_;
std::string TerminalAccount::scriptId_;

/// Each way of taking an account's rights away ends its terminal (one text
/// message "没有权限", the connection closed, the shell gone) and its script
/// run (answered at once with the failed run, its session closed); another
/// account's terminal goes on.
TEST_F(TerminalAccount, TakingTheAccountAwayEndsItsWork) {
  struct Row {
    const char* name;
    std::string method, path, body;
    std::string nextPassword;  // the worker's password afterwards
  };
  const std::string account = "/api/sys/accounts/" + std::to_string(kWorker);
  const Row rows[] = {
      {"disabled", "PUT", account + "/status", R"({"status":0})", "worker-pw-1"},
      {"password reset", "PUT", account + "/password", R"({"password":"worker-pw-2"})", "worker-pw-2"},
  };
  const auto sshd = testsupport::SshdFromEnv();
  const std::string runPidFile = sshd.Home() + "/acct-run-pid";
  std::string password = "worker-pw-1";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto token = login(password);
    const std::string terminal = "/api/machines/" + machineId_ + "/terminal?token=";
    WsClient mine(console_->Server().Port(), terminal + token);
    WsClient other(console_->Server().Port(), terminal + *admin_);
    const auto pid = testsupport::ShellPid(mine);
    const auto otherPid = testsupport::ShellPid(other);
    std::filesystem::remove(runPidFile);
    auto run = std::async(std::launch::async, [&] {
      return console_->Call("GET", "/api/machines/" + machineId_ + "/scripts/" + scriptId_ + "/run", token);
    });
    ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(runPidFile); }, 10s));

    const auto changed = console_->Call(row.method, row.path, *admin_, row.body);
    ASSERT_EQ(changed.Code(), 200) << changed.Body;

    std::string last;
    while (const auto m = mine.Read(5s)) last = *m;
    EXPECT_EQ(last, "没有权限");
    EXPECT_EQ(mine.WaitEnd(5s), WsEndKind::TcpClosed);
    EXPECT_TRUE(testsupport::WaitFor([&] { return !std::filesystem::exists("/proc/" + pid); }, 5s));
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the script run went on";
    const auto answer = run.get();
    EXPECT_EQ(answer.Code(), 400) << answer.Body;

    EXPECT_TRUE(std::filesystem::exists("/proc/" + otherPid));
    other.Send(R"({"type":"cmd","msg":"echo still-$((6*7))\r"})");
    EXPECT_NE(other.ReadUntil("still-42", 10s).find("still-42"), std::string::npos);

    ASSERT_EQ(console_->Call("PUT", account + "/status", *admin_, R"({"status":1})").Code(), 200);
    password = row.nextPassword;
  }
}

}  // namespace
