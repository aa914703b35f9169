// Browsers that vanish without closing: the server pings every open terminal
// and ends one whose browser has answered nothing for the idle timeout,
// closing its shell; a browser that answers stays however quiet it is (real
// engine with short settings, real WebSocket client, the shared private sshd).
#include "tests/support/machine_console.hpp"
#include "tests/support/proc_stat.hpp"
#include "tests/support/raw_conn.hpp"
#include "tests/support/sys_console.hpp"
#include "tests/support/wait_for.hpp"
#include "tests/support/ws_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using testsupport::WsClient;
using testsupport::WsEndKind;

namespace {

class TerminalIdle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::ConsoleOptions opts;
    opts.ExtraServerYaml = "  ws-ping-interval: 1\n  ws-idle-timeout: 3\n";
    console_ = new testsupport::SysConsole("terminal_idle", opts);
    token_ = new std::string(console_->Operator({"machine:terminal"}));
    const auto sshd = testsupport::SshdFromEnv();
    const auto saved =
        console_->Call("POST", "/api/machines", *token_, testsupport::MachineBody(sshd, "idle", sshd.Password));
    ASSERT_EQ(saved.Code(), 200) << saved.Body;
    machineId_ = console_->Scalar("SELECT MAX(id) FROM `{db}`.t_machine");
  }
  static void TearDownTestSuite() {
    delete console_;
    delete token_;
  }

  static std::unique_ptr<WsClient> open() {
    return std::make_unique<WsClient>(console_->Server().Port(),
                                      "/api/machines/" + machineId_ + "/terminal?token=" + *token_);
  }

  static testsupport::SysConsole* console_;
  static std::string* token_;
  static std::string machineId_;
};

testsupport::SysConsole* TerminalIdle::console_ = nullptr;
std::string* TerminalIdle::token_ = nullptr;
std::string TerminalIdle::machineId_;

/// A browser that stops reading and answering (a frozen tab, a peer gone
/// without a FIN: its pongs never come) is ended after the idle timeout,
/// within one more ping interval, and its shell is closed.
TEST_F(TerminalIdle, SilentPeerIsEnded) {
  testsupport::RawConn c(console_->Server().Port());
  const auto pid = testsupport::OpenGhost(c, "/api/machines/" + machineId_ + "/terminal?token=" + *token_);
  ASSERT_FALSE(pid.empty());
  const auto since = std::chrono::steady_clock::now();
  EXPECT_TRUE(testsupport::WaitFor([&] { return !std::filesystem::exists("/proc/" + pid); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - since, 2s);  // not before the idle timeout
  EXPECT_TRUE(c.WaitClosed(5s));
}

/// A browser that reads (and so answers the pings) but types nothing for
/// twice the idle timeout keeps its terminal.
TEST_F(TerminalIdle, AnsweringPeerStays) {
  const auto ws = open();
  const auto pid = testsupport::ShellPid(*ws);
  std::this_thread::sleep_for(6s);
  EXPECT_TRUE(std::filesystem::exists("/proc/" + pid));
  EXPECT_EQ(ws->WaitEnd(0ms), WsEndKind::Open);
  ws->Send(R"({"type":"cmd","msg":"echo still-$((6*7))\r"})");
  EXPECT_NE(ws->ReadUntil("still-42", 10s).find("still-42"), std::string::npos);
}

/// Fifty ghosts at once (more than most sshd configurations allow sessions
/// on one connection, short of this one's 64) all free their sessions within
/// the bounds, and the machine takes new terminals afterwards.
TEST_F(TerminalIdle, FiftyGhostsAreFreed) {
  const auto server = console_->Server().Process().Pid();
  const auto idle = testsupport::RssBytes(server) / 1024;
  std::vector<std::unique_ptr<testsupport::RawConn>> ghosts;
  std::vector<std::string> pids;
  for (int i = 0; i < 50; ++i) {
    ghosts.push_back(std::make_unique<testsupport::RawConn>(console_->Server().Port()));
    pids.push_back(testsupport::OpenGhost(*ghosts.back(), "/api/machines/" + machineId_ + "/terminal?token=" + *token_));
    ASSERT_FALSE(pids.back().empty()) << i;
  }
  const auto live = [&] {
    std::size_t n = 0;
    for (const auto& pid : pids) n += std::filesystem::exists("/proc/" + pid);
    return n;
  };
  const auto held = testsupport::RssBytes(server) / 1024;
  const auto liveHeld = live();
  EXPECT_TRUE(testsupport::WaitFor([&] { return live() == 0; }, 30s)) << live() << " shells left";
  std::this_thread::sleep_for(500ms);
  const auto freed = testsupport::RssBytes(server) / 1024;
  const auto ws = open();
  EXPECT_FALSE(testsupport::ShellPid(*ws).empty());
  std::ostringstream figures;
  figures << "50 ghosts: shells " << liveHeld << " -> " << live() << ", server RSS idle " << idle << " KiB, with ghosts "
          << held << " KiB, after the bounds " << freed << " KiB";
  RecordProperty("ghosts", figures.str());
  std::cout << figures.str() << "\n";
}

}  // namespace
