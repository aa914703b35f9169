// The environment a terminal's shell starts with (server.terminal-env), sent
// as SSH environment requests: taken where the machine's sshd accepts the
// name, and a refused entry changes nothing else (real engine, real WebSocket
// client, the shared private sshd, which accepts LANG and LC_*).
#include "tests/support/machine_console.hpp"
#include "tests/support/sys_console.hpp"
#include "tests/support/ws_client.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::WsClient;

namespace {

TEST(TerminalEnv, AcceptedEntriesReachTheShell) {
  struct Row {
    const char* name;
    std::string yaml;  // server lines
    std::string want;  // what the shell prints for LANG, LC_MESSAGES, KORVANE_REFUSED
  };
  const Row rows[] = {
      {"default", "", "[C.UTF-8][][]"},
      {"a list with a refused name", "  terminal-env: [LC_MESSAGES=C.UTF-8, KORVANE_REFUSED=1]\n", "[][C.UTF-8][]"},
      {"one entry", "  terminal-env: LANG=C\n", "[C][][]"},
      {"none", "  terminal-env: []\n", "[][][]"},
  };
  const auto sshd = testsupport::SshdFromEnv();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::ConsoleOptions opts;
    opts.ExtraServerYaml = row.yaml;
    testsupport::SysConsole console("terminal_env", opts);
    const auto token = console.Operator({"machine:terminal"});
    const auto saved = console.Call("POST", "/api/machines", token, testsupport::MachineBody(sshd, "env", sshd.Password));
    ASSERT_EQ(saved.Code(), 200) << saved.Body;
    const auto id = console.Scalar("SELECT MAX(id) FROM `{db}`.t_machine");
    WsClient ws(console.Server().Port(), "/api/machines/" + id + "/terminal?token=" + token);
    ws.Send(R"({"type":"cmd","msg":"echo env-\"[$LANG][$LC_MESSAGES][$KORVANE_REFUSED]\"-'end'\r"})");
    const auto text = ws.ReadUntil("-end\r\n", 10s);
    EXPECT_NE(text.find("env-" + row.want + "-end"), std::string::npos) << text;
  }
}

}  // namespace
