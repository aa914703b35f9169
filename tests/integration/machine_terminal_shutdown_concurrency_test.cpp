// Stopping the console with SIGTERM or SIGINT while terminals print: every
// WebSocket gets close 1001, every shell ends, nothing is logged as an error
// (nor reported by a sanitizer) and the exit status is 0; work that the grace
// period cuts off makes it 1, and an upload cut in the middle leaves no spool
// file; shells kept for a lost socket end with the stop too (real engine,
// real WebSocket clients, the shared private sshd; also run under
// ThreadSanitizer).
#include "tests/support/console_server.hpp"
#include "tests/support/machine_console.hpp"
#include "tests/support/raw_conn.hpp"
#include "tests/support/slack.hpp"
#include "tests/support/sys_console.hpp"
#include "tests/support/wait_for.hpp"
#include "tests/support/ws_client.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>

using namespace std::chrono_literals;
using testsupport::WsClient;

namespace {

struct Console {
  explicit Console(int graceSeconds) {
    testsupport::ConsoleOptions opts;
    opts.ExtraServerYaml = "  shutdown-grace: " + std::to_string(graceSeconds) + "\n";
    sys = std::make_unique<testsupport::SysConsole>("terminal_shutdown", opts);
    token = sys->Operator({"machine:terminal", "machine:script:run"});
    const auto sshd = testsupport::SshdFromEnv();
    const auto saved = sys->Call("POST", "/api/machines", token, testsupport::MachineBody(sshd, "stop", sshd.Password));
    EXPECT_EQ(saved.Code(), 200) << saved.Body;
    machineId = sys->Scalar("SELECT MAX(id) FROM `{db}`.t_machine");
  }
  std::unique_ptr<WsClient> terminal() {
    return std::make_unique<WsClient>(sys->Server().Port(), "/api/machines/" + machineId + "/terminal?token=" + token);
  }
  std::string stderrText() { return sys->Server().Process().Stderr(); }

  std::unique_ptr<testsupport::SysConsole> sys;
  std::string token;
  std::string machineId;
};

bool shellRunning(const std::string& pid) { return !pid.empty() && std::filesystem::exists("/proc/" + pid); }

// What a sanitizer or a failure would leave on standard error.
void expectCleanLog(const std::string& log) {
  for (const char* bad : {"[ERROR]", "AddressSanitizer", "ThreadSanitizer", "LeakSanitizer", "runtime error"}) {
    EXPECT_EQ(log.find(bad), std::string::npos) << bad << " in\n" << log;
  }
}

/// Four terminals printing as fast as they can (two of them read slowly by
/// their browser): SIGTERM and SIGINT each give every WebSocket close 1001,
/// end every shell and exit 0 within the grace period.
TEST(TerminalShutdown, PrintingTerminalsEndCleanly) {
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    Console console(10);
    std::vector<std::unique_ptr<WsClient>> terminals;
    std::vector<std::string> pids;
    // Every shell is open before any prints: a shell starting beside others
    // that print flat out can take long on a loaded machine.
    for (int i = 0; i < 4; ++i) {
      terminals.push_back(console.terminal());
      pids.push_back(testsupport::ShellPid(*terminals.back()));
    }
    for (const auto& t : terminals) t->Send(R"({"type":"cmd","msg":"while :; do echo printing-$RANDOM; done\r"})");
    ASSERT_FALSE(terminals.front()->ReadUntil("printing-", testsupport::Slackened(10s)).empty());
    terminals[2]->Pause(true);  // their output backs up in the server
    terminals[3]->Pause(true);
    std::this_thread::sleep_for(500ms);
    ::kill(console.sys->Server().Process().Pid(), signo);
    std::this_thread::sleep_for(300ms);
    terminals[2]->Pause(false);
    terminals[3]->Pause(false);
    const auto status = console.sys->Server().Process().Wait(30s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 0);
    for (std::size_t i = 0; i < terminals.size(); ++i) {
      SCOPED_TRACE(i);
      while (terminals[i]->Next(0ms)) {
      }
      EXPECT_TRUE(terminals[i]->GotCloseFrame());
      EXPECT_EQ(terminals[i]->CloseCode(), 1001);
      EXPECT_TRUE(testsupport::WaitFor([&] { return !std::filesystem::exists("/proc/" + pids[i]); }, 5s));
    }
    const auto log = console.stderrText();
    expectCleanLog(log);
    EXPECT_NE(log.find("server stopped"), std::string::npos) << log;
  }
}

/// A script run that outlasts the grace period is cut off: exit status 1.
TEST(TerminalShutdown, WorkCutOffExitsOne) {
  Console console(2);
  console.sys->Sql("INSERT INTO t_machine_script (name, machine_id, type, description, script) VALUES ('long', " +
                   console.machineId + ", 1, '', 'sleep 30')");
  const auto scriptId = console.sys->Scalar("SELECT MAX(id) FROM `{db}`.t_machine_script");
  auto run = std::async(std::launch::async, [&] {
    return console.sys->Call("GET", "/api/machines/" + console.machineId + "/scripts/" + scriptId + "/run",
                             console.token);
  });
  std::this_thread::sleep_for(1s);
  ::kill(console.sys->Server().Process().Pid(), SIGTERM);
  const auto status = console.sys->Server().Process().Wait(30s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 1);
  run.wait();
}

/// A stop while an upload is still arriving (its client went quiet halfway):
/// the process ends after the grace period with status 1, and the upload's
/// spool file is gone with it.
TEST(TerminalShutdown, HalfSentUploadLeavesNoSpoolFile) {
  testsupport::TempDir spool("stop-spool");
  testsupport::ConsoleOptions opts;
  opts.ExtraServerYaml = "  shutdown-grace: 2\n";
  opts.Launcher = {"/usr/bin/env", "TMPDIR=" + spool.Path()};
  testsupport::ConsoleServer server("stop_spool", opts);
  const std::string boundary = "kvStopBoundary";
  const std::string part = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  testsupport::RawConn c(server.Port());
  ASSERT_TRUE(c.Send("POST /api/test/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
                     boundary + "\r\nContent-Length: " + std::to_string(64 << 20) + "\r\n\r\n" + part));
  ASSERT_TRUE(c.Send(std::string(16 << 20, 'u')));  // past what is kept in memory
  const auto spoolFiles = [&] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(spool.Path())) n += !e.path().empty();
    return n;
  };
  ASSERT_TRUE(testsupport::WaitFor([&] { return spoolFiles() > 0; }, testsupport::Slackened(10s)))
      << "the upload was not spooled under " << spool.Path();
  ::kill(server.Process().Pid(), SIGTERM);
  const auto status = server.Process().Wait(30s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 1);  // the upload was cut off
  EXPECT_EQ(spoolFiles(), 0u);
}

/// SIGTERM while four terminals print, two of them detached: every shell
/// ends, the stop logs no error (the dropped socket's own line comes before
/// it), no sanitizer reports and the exit status is 0.
TEST(TerminalReattachStop, DetachedShellsEndWithTheStop) {
  testsupport::ConsoleOptions opts;
  opts.ExtraServerYaml = "  shutdown-grace: 10\n  terminal-reattach-grace: 600\n";
  testsupport::SysConsole console("terminal_reattach_stop", opts);
  const auto token = console.Operator({"machine:terminal"});
  const auto sshd = testsupport::SshdFromEnv();
  ASSERT_EQ(console.Call("POST", "/api/machines", token, testsupport::MachineBody(sshd, "stop", sshd.Password)).Code(),
            200);
  const auto machine = console.Scalar("SELECT MAX(id) FROM `{db}`.t_machine");
  std::vector<std::unique_ptr<WsClient>> terminals;
  std::vector<std::string> pids;
  for (int i = 0; i < 4; ++i) {
    terminals.push_back(std::make_unique<WsClient>(
        console.Server().Port(),
        "/api/machines/" + machine + "/terminal?token=" + token + "&session=stop-" + std::to_string(i)));
    pids.push_back(testsupport::ShellPid(*terminals.back()));
  }
  for (const auto& t : terminals) t->Send(R"({"type":"cmd","msg":"while :; do echo printing-$RANDOM; done\r"})");
  ASSERT_FALSE(terminals.front()->ReadUntil("printing-", testsupport::Slackened(10s)).empty());
  terminals[2]->Drop();
  terminals[3]->CloseAndDrop(1001, true);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(shellRunning(pids[2]) && shellRunning(pids[3])) << "the detached shells ended before the stop";
  EXPECT_TRUE(console.Server().Process().WaitForStderr("reading webSocket message failed", testsupport::Slackened(5s)));
  const auto beforeStop = console.Server().Process().Stderr().size();
  ::kill(console.Server().Process().Pid(), SIGTERM);
  const auto status = console.Server().Process().Wait(30s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0);
  for (std::size_t i = 0; i < pids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(testsupport::WaitFor([&] { return !shellRunning(pids[i]); }, 5s));
  }
  const auto log = console.Server().Process().Stderr();
  EXPECT_EQ(log.find("[ERROR]", beforeStop), std::string::npos) << log.substr(beforeStop);
  for (const char* bad : {"AddressSanitizer", "ThreadSanitizer", "LeakSanitizer", "runtime error"}) {
    EXPECT_EQ(log.find(bad), std::string::npos) << bad << " in\n" << log;
  }
  EXPECT_NE(log.find("server stopped"), std::string::npos) << log;
}

}  // namespace
