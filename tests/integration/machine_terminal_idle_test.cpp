// Browsers that vanish without closing: the server pings every open terminal
// and ends one whose browser has answered nothing for the idle timeout,
// closing its shell; a browser that answers stays however quiet it is (real
// engine with short settings, real WebSocket client, the shared private sshd).
#include "tests/support/machine_console.hpp"
#include "tests/support/raw_conn.hpp"
#include "tests/support/sys_console.hpp"
#include "tests/support/wait_for.hpp"
#include "tests/support/ws_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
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
  static std::string shellPid(WsClient& ws) {
    ws.Send(R"({"type":"cmd","msg":"echo pid-$$-'pid'\r"})");
    const auto text = ws.ReadUntil("-pid\r\n", 10s);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(text, m, std::regex("pid-([0-9]+)-pid\r\n"))) << text;
    return m[1];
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
  ASSERT_TRUE(c.Send("GET /api/machines/" + machineId_ + "/terminal?token=" + *token_ +
                     " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  ASSERT_NE(c.ReadUntil("\r\n\r\n", 10s).find(" 101 "), std::string::npos);
  // One masked text frame (mask 0) with the command; then nothing is read.
  const std::string payload = R"({"type":"cmd","msg":"echo pid-$$-'pid'\r"})";
  std::string frame = {'\x81', static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
  ASSERT_TRUE(c.Send(frame + payload));
  std::smatch m;
  const auto text = c.ReadUntil("-pid\r\n", 10s);
  ASSERT_TRUE(std::regex_search(text, m, std::regex("pid-([0-9]+)-pid\r\n"))) << text;
  const std::string pid = m[1];
  const auto since = std::chrono::steady_clock::now();
  EXPECT_TRUE(testsupport::WaitFor([&] { return !std::filesystem::exists("/proc/" + pid); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - since, 2s);  // not before the idle timeout
  EXPECT_TRUE(c.WaitClosed(5s));
}

/// A browser that reads (and so answers the pings) but types nothing for
/// twice the idle timeout keeps its terminal.
TEST_F(TerminalIdle, AnsweringPeerStays) {
  const auto ws = open();
  const auto pid = shellPid(*ws);
  std::this_thread::sleep_for(6s);
  EXPECT_TRUE(std::filesystem::exists("/proc/" + pid));
  EXPECT_EQ(ws->WaitEnd(0ms), WsEndKind::Open);
  ws->Send(R"({"type":"cmd","msg":"echo still-$((6*7))\r"})");
  EXPECT_NE(ws->ReadUntil("still-42", 10s).find("still-42"), std::string::npos);
}

}  // namespace
