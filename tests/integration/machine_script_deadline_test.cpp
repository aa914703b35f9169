// Script runs that end: standard input is at its end from the start, a run
// lasts no longer than its time limit (the remote command killed), and a
// machine whose sshd stops answering fails a status read, a listing and a run
// within the SSH I/O deadline instead of holding them, while a command or a
// shell that is merely quiet is not cut by that deadline.
#include "tests/support/db_console.hpp"
#include "tests/support/script_console.hpp"
#include "tests/support/wait_for.hpp"
#include "tests/support/ws_client.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::ScriptConsole;
using testsupport::Success;

namespace {

testsupport::ConsoleOptions runLimit(int seconds) {
  testsupport::ConsoleOptions opts;
  opts.ExtraServerYaml = "  script-run-timeout: " + std::to_string(seconds) + "\n";
  return opts;
}

bool running(const std::string& user, const std::string& pattern) {
  return !testsupport::ShellOutput("pgrep -u " + user + " -f '" + pattern + "' || true").empty();
}

/// A script that reads its standard input finds it at its end at once.
TEST(ScriptRunDeadline, StandardInputIsAtItsEnd) {
  ScriptConsole c("script_stdin");
  const auto m = c.MachineId();
  struct Row {
    const char* name;
    std::string script;
    std::string want;
  } rows[] = {
      {"read", "read x; echo \"got[$x] $?\"", "got[] 1\n"},
      {"read with status", "if read -r x; then echo line; else echo eof; fi", "eof\n"},
      {"cat", "cat; echo after-cat", "after-cat\n"},
      {"a prompt", "read -p 'continue? ' answer; echo \"[$answer]\"", "[]\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(c.Run(m, c.AddScript(m, r.name, r.script)).Body, Success(boost::json::string(r.want)));
  }
}

/// A run past its limit fails with the limit named, keeps what it printed,
/// and its command (and what that started) is gone from the machine.
TEST(ScriptRunDeadline, TimeLimit) {
  ScriptConsole c("script_time_limit", runLimit(4));
  const auto m = c.MachineId();
  const auto id = c.AddScript(m, "sleeper", "echo started; sleep 1234 & sleep 1235; echo never");
  const std::string prefix = "执行命令失败：the run passed its time limit of ";
  struct Row {
    const char* name;
    std::string query;
    int limit;
  } rows[] = {
      {"asked for less", "timeout=2", 2},
      {"asked for more than the setting", "timeout=100", 4},
      {"the setting", "", 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto res = c.Run(m, id, r.query);
    ASSERT_EQ(res.Code(), 400) << res.Msg();
    EXPECT_EQ(res.Msg().rfind(prefix + std::to_string(r.limit) + " s; the session on machine ", 0), 0u) << res.Msg();
    EXPECT_EQ(res.Msg().substr(res.Msg().size() - 11), " was closed") << res.Msg();
    EXPECT_EQ(res.Data().at("output"), "started\n");
    EXPECT_TRUE(res.Data().at("exitStatus").is_null());
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return !running(c.Sshd().User, "^sleep 123[45]$"); }, 20s))
        << "the command outlived its run";
  }
  EXPECT_EQ(c.Run(m, c.AddScript(m, "after", "echo fine"), "timeout=5").Body, Success(boost::json::string("fine\n")));
}

TEST(ScriptRunDeadline, MalformedTimeout) {
  ScriptConsole c("script_timeout_param");
  const auto id = c.AddScript(c.MachineId(), "quick", "echo quick");
  for (const std::string bad : {"abc", "0", "-3", "1.5", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(c.Run(c.MachineId(), id, "timeout=" + testsupport::QueryEscape(bad)).Body,
              testsupport::Failure("timeout错误"));
  }
}

/// The pids of the server's own processes below pid (the per-connection
/// sshd processes), not the user's commands.
std::vector<int> sshdBelow(int pid) {
  std::vector<int> out;
  std::istringstream ps(testsupport::ShellOutput("ps -e -o pid=,ppid=,comm="));
  std::vector<std::pair<int, int>> rows;
  std::vector<std::string> comms;
  for (std::string line; std::getline(ps, line);) {
    std::istringstream fields(line);
    int p = 0, pp = 0;
    std::string comm;
    if (!(fields >> p >> pp) || !std::getline(fields >> std::ws, comm)) continue;
    rows.emplace_back(p, pp);
    comms.push_back(comm);
  }
  std::vector<int> frontier{pid};
  while (!frontier.empty()) {
    const int parent = frontier.back();
    frontier.pop_back();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].second != parent || comms[i] != "sshd") continue;
      out.push_back(rows[i].first);
      frontier.push_back(rows[i].first);
    }
  }
  return out;
}

int listenerPid(const testsupport::SshdEnv& env) {
  std::ifstream in(env.Dir + "/sshd.pid");
  int pid = 0;
  in >> pid;
  return pid;
}

/// The sshd's processes of the open connections stop (SIGSTOP): the machine
/// is there and its TCP connection open, but nothing answers. Each kind of
/// request fails within the I/O deadline and the connection is dropped, so
/// the next request after SIGCONT dials anew and works.
TEST(ScriptRunDeadline, FrozenSshd) {
  testsupport::PrivateSshd sshd;
  testsupport::ConsoleOptions opts;
  opts.ExtraServerYaml = "  ssh-io-timeout: 2\n";
  ScriptConsole c("script_frozen_sshd", sshd.Env(), opts);
  const auto m = c.MachineId();
  const auto ms = std::to_string(m);
  c.Console().Sql("INSERT INTO t_machine_file (name, machine_id, type, path, create_time) VALUES ('home', " + ms +
                  ", 1, " + testsupport::SqlLiteral(sshd.Env().Home()) + ", NOW())");
  const auto fid = c.Console().Scalar("SELECT MAX(id) FROM `{db}`.t_machine_file");
  const auto echo = c.AddScript(m, "echo", "echo up");
  const std::string readDir =
      "/api/machines/" + ms + "/files/" + fid + "/read-dir?path=" + testsupport::QueryEscape(sshd.Env().Home());
  struct Row {
    const char* name;
    std::function<testsupport::JsonAnswer()> call;
  } rows[] = {
      {"a status read", [&] { return c.Call("GET", "/api/machines/" + ms + "/top"); }},
      {"a listing", [&] { return c.Call("GET", readDir); }},
      {"a run", [&] { return c.Run(m, echo); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Connected, the SFTP client started.
    ASSERT_EQ(c.Run(m, echo).Body, Success(boost::json::string("up\n")));
    ASSERT_EQ(c.Call("GET", readDir).Code(), 200);
    const auto frozen = sshdBelow(listenerPid(sshd.Env()));
    ASSERT_FALSE(frozen.empty());
    for (int pid : frozen) ::kill(pid, SIGSTOP);
    const auto started = std::chrono::steady_clock::now();
    const auto res = r.call();
    const auto took = std::chrono::steady_clock::now() - started;
    for (int pid : frozen) ::kill(pid, SIGCONT);
    EXPECT_NE(res.Code(), 200) << boost::json::serialize(res.Body);
    // The deadline is 2 s; the bound only tells "ended" from "held".
    EXPECT_LT(took, testsupport::Slackened(30s));
    EXPECT_TRUE(c.Server().WaitForLog("did not answer within 2 s; its connection was closed"));
    EXPECT_EQ(c.Run(m, echo).Body, Success(boost::json::string("up\n")));
  }
}

/// The I/O deadline bounds one request and its answer, not a command or a
/// shell that is merely quiet: with a deadline of 1 s, a run silent for 3 s
/// ends with its output and a terminal left idle for 3 s still answers.
TEST(ScriptRunDeadline, QuietIsNotCut) {
  testsupport::ConsoleOptions opts;
  opts.ExtraServerYaml = "  ssh-io-timeout: 1\n";
  ScriptConsole c("script_quiet", testsupport::SshdFromEnv(), opts, {"machine:terminal"});
  const auto m = c.MachineId();
  EXPECT_EQ(c.Run(m, c.AddScript(m, "quiet", "sleep 3; echo late")).Body, Success(boost::json::string("late\n")));

  testsupport::WsClient ws(c.Server().Port(), "/api/machines/" + std::to_string(m) + "/terminal?token=" + c.Token());
  const auto cmd = [&ws](const std::string& line) {
    ws.Send(boost::json::serialize(boost::json::object{{"type", "cmd"}, {"msg", line + "\r"}}));
  };
  cmd("echo first-$((20+1))");
  ASSERT_NE(ws.ReadUntil("first-21", 20s).find("first-21"), std::string::npos);
  // Three deadlines of quiet.
  std::this_thread::sleep_for(3s);
  cmd("echo second-$((40+2))");
  EXPECT_NE(ws.ReadUntil("second-42", 20s).find("second-42"), std::string::npos);
  EXPECT_EQ(c.Server().Process().Stderr().find("did not answer within"), std::string::npos);
}

}  // namespace
