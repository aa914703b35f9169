// A terminal that its browser names (?session=<id>) keeps its shell when the
// socket is lost without the browser closing it, and a new socket with the
// same id, account and machine takes the same shell over, with the output
// printed meanwhile (real engine, real WebSocket clients, the shared private
// sshd).
#include "tests/support/machine_console.hpp"
#include "tests/support/raw_conn.hpp"
#include "tests/support/slack.hpp"
#include "tests/support/sys_console.hpp"
#include "tests/support/wait_for.hpp"
#include "tests/support/ws_client.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>

using namespace std::chrono_literals;
using testsupport::WsClient;
using testsupport::WsEndKind;

namespace {

constexpr std::uint64_t kOther = 9180;  // a second account with the terminal right

bool running(const std::string& pid) { return !pid.empty() && std::filesystem::exists("/proc/" + pid); }

/// The console with a short grace, the operator (holding the terminal, the
/// account and the machine codes), a second account with the terminal right
/// and two machines on the private sshd.
class TerminalReattach : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::ConsoleOptions opts;
    opts.ExtraServerYaml = "  terminal-reattach-grace: " + std::to_string(kGraceSeconds) + "\n";
    console_ = new testsupport::SysConsole("terminal_reattach", opts);
    token_ = new std::string(console_->Operator({"machine:terminal", "account:changeStatus", "machine:del"}));
    console_->AddAccount(kOther, "other", "other-pw-1");
    console_->AddRole(kOther, "others");
    console_->GrantRole(kOther, kOther);
    console_->GrantResource(kOther, 9001);
    const auto sshd = testsupport::SshdFromEnv();
    for (auto* id : {&machineId_, &secondMachineId_}) {
      const auto saved =
          console_->Call("POST", "/api/machines", *token_, testsupport::MachineBody(sshd, "reattach", sshd.Password));
      ASSERT_EQ(saved.Code(), 200) << saved.Body;
      *id = console_->Scalar("SELECT MAX(id) FROM `{db}`.t_machine");
    }
  }
  static void TearDownTestSuite() {
    delete console_;
    delete token_;
  }

  static std::string otherToken() {
    const auto res = console_->Login("other", "other-pw-1");
    EXPECT_EQ(res.Code(), 200) << res.Body;
    return std::string(res.Data().at("token").as_string());
  }

  /// A terminal of the token's account on the machine; id "" opens one
  /// without a session parameter.
  static std::unique_ptr<WsClient> open(const std::string& id, const std::string& token = *token_,
                                        const std::string& machine = machineId_) {
    std::string target = "/api/machines/" + machine + "/terminal?token=" + token;
    if (!id.empty()) target += "&session=" + id;
    return std::make_unique<WsClient>(console_->Server().Port(), target);
  }

  /// The one text message of a refusal, and the connection closed.
  static std::string refusal(WsClient& ws) {
    std::string last;
    while (const auto m = ws.Read(5s)) last = *m;
    EXPECT_EQ(ws.WaitEnd(5s), WsEndKind::TcpClosed);
    return last;
  }

  static constexpr int kGraceSeconds = 6;
  static testsupport::SysConsole* console_;
  static std::string* token_;
  static std::string machineId_;
  static std::string secondMachineId_;
};

testsupport::SysConsole* TerminalReattach::console_ = nullptr;
std::string* TerminalReattach::token_ = nullptr;
std::string TerminalReattach::machineId_;
std::string TerminalReattach::secondMachineId_;

struct Loss {
  const char* name;
  std::function<void(WsClient&)> lose;
};

const Loss kLosses[] = {
    {"dropped without a close frame", [](WsClient& ws) { ws.Drop(); }},
    {"page reload (1001 and the connection dropped)", [](WsClient& ws) { ws.CloseAndDrop(1001, true); }},
};

/// Lost either way, the shell lives on: the new socket gets the same shell
/// (same PID) and the output it printed while no socket was attached, then
/// the relay goes on.
TEST_F(TerminalReattach, ANewSocketTakesOverTheShell) {
  for (const auto& loss : kLosses) {
    SCOPED_TRACE(loss.name);
    const std::string id = std::string("keep-") + std::to_string(&loss - kLosses);
    auto first = open(id);
    const auto pid = testsupport::ShellPid(*first);
    first->Send(R"({"type":"cmd","msg":"sleep 1; echo while-away-$((6*7))\r"})");
    loss.lose(*first);
    std::this_thread::sleep_for(1500ms);

    auto second = open(id);
    EXPECT_NE(second->ReadUntil("while-away-42", 10s).find("while-away-42"), std::string::npos);
    EXPECT_EQ(testsupport::ShellPid(*second), pid);
    second->Close(1000);
  }
}

/// A close of the browser's own (1000, or none with no status) ends the shell
/// as it always did; so does any loss of a terminal opened without an id.
/// The id then opens a new shell.
TEST_F(TerminalReattach, ANormalCloseEndsTheShell) {
  struct Row {
    const char* name;
    std::string id;
    std::function<void(WsClient&)> end;
  };
  const Row rows[] = {
      {"close 1000", "normal-1000", [](WsClient& ws) { ws.Close(1000); }},
      {"close without status", "normal-1005", [](WsClient& ws) { ws.Close(0); }},
      {"no id, dropped", "", [](WsClient& ws) { ws.Drop(); }},
      {"no id, page reload", "", [](WsClient& ws) { ws.CloseAndDrop(1001, true); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto first = open(row.id);
    const auto pid = testsupport::ShellPid(*first);
    row.end(*first);
    EXPECT_TRUE(testsupport::WaitFor([&] { return !running(pid); }, testsupport::Slackened(5s)));
    if (row.id.empty()) continue;
    auto again = open(row.id);
    const auto newPid = testsupport::ShellPid(*again);
    EXPECT_FALSE(newPid.empty());
    EXPECT_NE(newPid, pid);
    again->Close(1000);
  }
}

/// The shell's own end (exit, with any status) closes a named terminal's
/// socket with 1000, after the last output; an unnamed one stays open and
/// silent as before.
TEST_F(TerminalReattach, TheShellsOwnEndClosesANamedTerminal) {
  for (const char* status : {"0", "3"}) {
    SCOPED_TRACE(status);
    auto named = open(std::string("exits-") + status);
    testsupport::ShellPid(*named);
    named->Send(std::string(R"({"type":"cmd","msg":"echo bye-$((6*7)); exit )") + status + R"(\r"})");
    EXPECT_NE(named->ReadUntil("bye-42", 10s).find("bye-42"), std::string::npos);
    EXPECT_EQ(named->WaitEnd(testsupport::Slackened(10s)), WsEndKind::CloseFrame);
    EXPECT_EQ(named->CloseCode(), 1000);
    EXPECT_EQ(named->CloseReason(), "shell ended");
  }
  auto unnamed = open("");
  testsupport::ShellPid(*unnamed);
  unnamed->Send(R"({"type":"cmd","msg":"exit 0\r"})");
  EXPECT_EQ(unnamed->WaitEnd(2s), WsEndKind::Open);
  unnamed->Close(1000);
}

/// Once the grace has passed, the kept shell is closed and the id opens a new
/// one.
TEST_F(TerminalReattach, AfterTheGraceTheIdOpensANewShell) {
  auto first = open("grace-over");
  const auto pid = testsupport::ShellPid(*first);
  first->Drop();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(running(pid)) << "closed before its grace";
  EXPECT_TRUE(testsupport::WaitFor([&] { return !running(pid); }, testsupport::Slackened(20s)));
  auto again = open("grace-over");
  const auto newPid = testsupport::ShellPid(*again);
  EXPECT_FALSE(newPid.empty());
  EXPECT_NE(newPid, pid);
  again->Close(1000);
}

/// Neither another account nor a socket for another machine gets a kept
/// shell; a second socket for an id that a live one holds is refused. The
/// rightful owner still gets it afterwards.
TEST_F(TerminalReattach, OnlyItsOwnerTakesTheShellAndOneSocketAtATime) {
  auto first = open("owned");
  const auto pid = testsupport::ShellPid(*first);

  auto twin = open("owned");
  EXPECT_EQ(refusal(*twin), "终端会话正在使用");
  EXPECT_EQ(testsupport::ShellPid(*first), pid);  // the first goes on

  first->Drop();
  auto stranger = open("owned", otherToken());
  EXPECT_EQ(refusal(*stranger), "没有权限");
  auto elsewhere = open("owned", *token_, secondMachineId_);
  EXPECT_EQ(refusal(*elsewhere), "没有权限");
  auto malformed = open("owned%20x");
  EXPECT_EQ(refusal(*malformed), "session参数错误");

  auto owner = open("owned");
  EXPECT_EQ(testsupport::ShellPid(*owner), pid);
  owner->Close(1000);
}

/// A socket the console still holds for the id, whose browser is gone
/// without a word (it answers no ping), is ended once a new socket asks for
/// the id: that one is refused, the next attempt takes the shell over.
TEST_F(TerminalReattach, ASilentHolderIsEndedWhenTheIdIsAskedFor) {
  testsupport::RawConn frozen(console_->Server().Port());
  const auto pid =
      testsupport::OpenGhost(frozen, "/api/machines/" + machineId_ + "/terminal?token=" + *token_ + "&session=silent");
  auto first = open("silent");
  EXPECT_EQ(refusal(*first), "终端会话正在使用");
  std::unique_ptr<WsClient> taken;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        auto attempt = open("silent");
        const auto m = attempt->Read(2s);
        if (m && *m == "终端会话正在使用") return false;
        taken = std::move(attempt);
        return true;
      },
      testsupport::Slackened(20s)));
  EXPECT_EQ(testsupport::ShellPid(*taken), pid);
  taken->Close(1000);
}

/// More output than the ring holds while detached: the replay starts with
/// one line telling how many of the oldest bytes went, then the newest bytes
/// up to the ring's size, the last line of the output among them. (The shell
/// waits a while after printing, so that all of it has reached the console
/// when the new socket comes.)
TEST_F(TerminalReattach, OutputBeyondTheRingIsDroppedOldestFirst) {
  const auto done = testsupport::SshdFromEnv().Home() + "/ring-printed";
  std::filesystem::remove(done);
  auto first = open("ring");
  testsupport::ShellPid(*first);
  first->Send(
      R"({"type":"cmd","msg":"head -c 3000000 /dev/zero | tr '\\0' x; echo; echo ring-$((6*7))-end; sleep 2; touch ~/ring-printed\r"})");
  first->Drop();
  ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(done); }, testsupport::Slackened(10s)));

  auto second = open("ring");
  const auto replay = second->ReadUntil("ring-42-end", 20s);
  ASSERT_NE(replay.find("ring-42-end"), std::string::npos);
  const auto marker = replay.find("字节已丢弃]\r\n");
  ASSERT_NE(marker, std::string::npos) << replay.substr(0, 200);
  EXPECT_LT(replay.find("最早的 "), marker);
  EXPECT_LE(replay.size() - (marker + std::string("字节已丢弃]\r\n").size()), (std::size_t{1} << 20) + 200);  // and a prompt
  EXPECT_GT(replay.size(), std::size_t{1000000});
  second->Close(1000);
}

/// Disabling the account ends its detached shell, and so does removing the
/// machine: the id then opens no old shell.
TEST_F(TerminalReattach, TheAccountOrTheMachineGoneEndsADetachedShell) {
  {
    auto mine = open("revoked", otherToken());
    const auto pid = testsupport::ShellPid(*mine);
    mine->Drop();
    std::this_thread::sleep_for(300ms);
    const auto account = "/api/sys/accounts/" + std::to_string(kOther) + "/status";
    ASSERT_EQ(console_->Call("PUT", account, *token_, R"({"status":0})").Code(), 200);
    EXPECT_TRUE(testsupport::WaitFor([&] { return !running(pid); }, testsupport::Slackened(5s)));
    ASSERT_EQ(console_->Call("PUT", account, *token_, R"({"status":1})").Code(), 200);
  }
  {
    const auto sshd = testsupport::SshdFromEnv();
    ASSERT_EQ(console_->Call("POST", "/api/machines", *token_, testsupport::MachineBody(sshd, "gone", sshd.Password)).Code(),
              200);
    const auto machine = console_->Scalar("SELECT MAX(id) FROM `{db}`.t_machine");
    auto mine = open("removed", *token_, machine);
    const auto pid = testsupport::ShellPid(*mine);
    mine->Drop();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(console_->Call("DELETE", "/api/machines/" + machine, *token_).Code(), 200);
    EXPECT_TRUE(testsupport::WaitFor([&] { return !running(pid); }, testsupport::Slackened(5s)));
  }
}

}  // namespace
