// Runs of a stored script on many machines (several machine rows on the
// shared private sshd count as several machines): the parallel bound as the
// sshd sees it, per-machine results, a failing machine that does not stop the
// others, cancelling, the output watched as it comes, values that stay data,
// and the right the routes need.
#include "tests/support/db_console.hpp"
#include "tests/support/script_console.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/wait_for.hpp"
#include "tests/support/ws_client.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testsupport::JsonAnswer;
using testsupport::ScriptConsole;

namespace {

constexpr std::uint64_t kShared = 9999999;

class ScriptFanout : public ::testing::Test {
 protected:
  explicit ScriptFanout(testsupport::ConsoleOptions opts = {})
      : c_("script_fanout", testsupport::SshdFromEnv(), std::move(opts), {"machine:script:fanout"}) {}

  /// Options with more lines of the server section.
  static testsupport::ConsoleOptions Settings(std::string yaml) {
    testsupport::ConsoleOptions opts;
    opts.ExtraServerYaml = std::move(yaml);
    return opts;
  }

  /// n more machine rows on the same sshd; their ids.
  std::vector<std::uint64_t> machines(int n) {
    std::vector<std::uint64_t> ids;
    const auto m = std::to_string(c_.MachineId());
    for (int i = 0; i < n; ++i) {
      c_.Console().Sql("INSERT INTO t_machine (name, ip, port, username, password, create_time) SELECT CONCAT('copy-', " +
                       std::to_string(i) + "), ip, port, username, password, NOW() FROM t_machine WHERE id = " + m);
      ids.push_back(std::stoull(c_.Console().Scalar("SELECT MAX(id) FROM `{db}`.t_machine")));
    }
    return ids;
  }

  JsonAnswer start(std::uint64_t script, const std::vector<std::uint64_t>& ids, int parallel,
                   boost::json::object params = {}) {
    boost::json::array list;
    for (auto id : ids) list.push_back(id);
    boost::json::object body{{"scriptId", script}, {"machineIds", list}, {"params", params}, {"parallel", parallel}};
    return c_.Call("POST", "/api/script-runs", boost::json::serialize(body));
  }

  std::uint64_t started(std::uint64_t script, const std::vector<std::uint64_t>& ids, int parallel,
                        boost::json::object params = {}) {
    const auto res = start(script, ids, parallel, std::move(params));
    EXPECT_EQ(res.Code(), 200) << res.Msg();
    return res.Data().to_number<std::uint64_t>();
  }

  boost::json::value run(std::uint64_t id) {
    return c_.Call("GET", "/api/script-runs/" + std::to_string(id)).Data();
  }

  /// Waits for the run to end; its final form.
  boost::json::value ended(std::uint64_t id) {
    boost::json::value r;
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
          r = run(id);
          return r.at("run").at("state") != "running";
        },
        120s));
    return r;
  }

  JsonAnswer output(std::uint64_t runId, std::uint64_t targetId, std::uint64_t offset) {
    return c_.Call("GET", "/api/script-runs/" + std::to_string(runId) + "/targets/" + std::to_string(targetId) +
                              "/output?offset=" + std::to_string(offset));
  }

  bool sleeping(const std::string& pattern) {
    return !testsupport::ShellOutput("pgrep -u " + c_.Sshd().User + " -f '" + pattern + "' || true").empty();
  }

  ScriptConsole c_;
};

/// 20 machines with parallelism 5: never more than 5 at once on the sshd,
/// every target's output and status stored, the unreachable one failed
/// alone.
TEST_F(ScriptFanout, ParallelBoundAndResults) {
  auto ids = machines(20);
  const auto off = c_.AddUnreachableMachine();
  ids.insert(ids.begin() + 3, off);
  const std::string dir = c_.Sshd().Home() + "/fanout-" + std::to_string(::getpid());
  testsupport::ShellOutput("rm -rf " + dir);
  const auto script = c_.AddScript(
      kShared, "count",
      "mkdir -p " + dir + "/now && touch " + dir + "/now/$$ && ls " + dir + "/now | wc -l >> " + dir +
          "/counts; sleep 1; rm " + dir + "/now/$$; echo done-$((40+2))");
  const auto id = started(script, ids, 5);
  const auto r = ended(id);
  EXPECT_EQ(r.at("run").at("state"), "done");
  EXPECT_EQ(r.at("run").at("parallel"), 5);
  const auto& targets = r.at("targets").as_array();
  ASSERT_EQ(targets.size(), ids.size());
  int ok = 0;
  for (const auto& t : targets) {
    const auto machine = t.at("machineId").to_number<std::uint64_t>();
    SCOPED_TRACE(machine);
    const auto out = output(id, t.at("id").to_number<std::uint64_t>(), 0);
    if (machine == off) {
      EXPECT_EQ(t.at("state"), "failed");
      EXPECT_NE(t.at("error").as_string(), "");
      continue;
    }
    EXPECT_EQ(t.at("state"), "ok");
    EXPECT_EQ(t.at("exitStatus"), 0);
    EXPECT_EQ(out.Data().at("data"), "done-42\n");
    ++ok;
  }
  EXPECT_EQ(ok, 20);
  std::istringstream counts(testsupport::ShellOutput("cat " + dir + "/counts"));
  int most = 0, n = 0, lines = 0;
  while (counts >> n) {
    most = std::max(most, n);
    ++lines;
  }
  EXPECT_EQ(lines, 20);
  EXPECT_LE(most, 5);
  EXPECT_GE(most, 2) << "the targets did not run side by side";
  testsupport::ShellOutput("rm -rf " + dir);
}

/// A failing command is stored with its status and output; values with
/// shell metacharacters are printed as sent on every machine.
TEST_F(ScriptFanout, StatusOutputAndData) {
  const auto ids = machines(3);
  const auto failing = c_.AddScript(kShared, "fails", "echo before; exit 3");
  auto r = ended(started(failing, ids, 3));
  for (const auto& t : r.at("targets").as_array()) {
    EXPECT_EQ(t.at("state"), "failed");
    EXPECT_EQ(t.at("exitStatus"), 3);
    EXPECT_EQ(t.at("outputBytes"), 7);
  }
  const std::string value = "x; touch F $(touch F) `touch F` '\"";
  const auto echo = c_.AddScript(kShared, "echo", "echo {{.v}}");
  const auto id = started(echo, ids, 2, {{"v", value}});
  r = ended(id);
  EXPECT_EQ(r.at("run").at("params").as_string(), boost::json::serialize(boost::json::object{{"v", value}}));
  for (const auto& t : r.at("targets").as_array()) {
    EXPECT_EQ(t.at("state"), "ok");
    EXPECT_EQ(output(id, t.at("id").to_number<std::uint64_t>(), 0).Data().at("data").as_string(), value + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(c_.Sshd().Home() + "/F"));
}

/// Cancel: the running targets end, the waiting one never starts.
TEST_F(ScriptFanout, Cancel) {
  const auto ids = machines(3);
  const auto script = c_.AddScript(kShared, "long", "echo begun; sleep 4321");
  const auto id = started(script, ids, 2);
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        int running = 0;
        const auto r = run(id);
        for (const auto& t : r.at("targets").as_array()) running += t.at("state") == "running";
        return running == 2 && sleeping("^sleep 4321$");
      },
      30s));
  const auto res = c_.Call("POST", "/api/script-runs/" + std::to_string(id) + "/cancel");
  ASSERT_EQ(res.Code(), 200) << res.Msg();
  const auto r = ended(id);
  EXPECT_EQ(r.at("run").at("state"), "cancelled");
  int neverStarted = 0;
  for (const auto& t : r.at("targets").as_array()) {
    EXPECT_EQ(t.at("state"), "cancelled");
    neverStarted += t.at("startTime").is_null();
  }
  EXPECT_EQ(neverStarted, 1);
  EXPECT_TRUE(testsupport::WaitFor([&] { return !sleeping("^sleep 4321$"); }, 20s));
  EXPECT_EQ(c_.Call("POST", "/api/script-runs/" + std::to_string(id) + "/cancel").Msg(), "该执行已结束");
}

/// A run asked for a time limit: its targets past it end as "timedout" with
/// what they printed, and their commands are gone.
TEST_F(ScriptFanout, TimeLimit) {
  const auto ids = machines(2);
  const auto script = c_.AddScript(kShared, "overlong", "echo begun; sleep 4322");
  boost::json::array list;
  for (auto id : ids) list.push_back(id);
  const auto res = c_.Call("POST", "/api/script-runs",
                           boost::json::serialize(boost::json::object{
                               {"scriptId", script}, {"machineIds", list}, {"parallel", 2}, {"timeout", 2}}));
  ASSERT_EQ(res.Code(), 200) << res.Msg();
  const auto id = res.Data().to_number<std::uint64_t>();
  const auto r = ended(id);
  EXPECT_EQ(r.at("run").at("state"), "done");
  EXPECT_EQ(r.at("run").at("timeoutSeconds"), 2);
  ASSERT_EQ(r.at("targets").as_array().size(), 2u);
  for (const auto& t : r.at("targets").as_array()) {
    EXPECT_EQ(t.at("state"), "timedout");
    EXPECT_TRUE(t.at("exitStatus").is_null());
    EXPECT_NE(t.at("error").as_string().find("time limit of 2 s"), std::string::npos) << t.at("error");
    EXPECT_EQ(output(id, t.at("id").to_number<std::uint64_t>(), 0).Data().at("data"), "begun\n");
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return !sleeping("^sleep 4322$"); }, 20s));
}

/// The parallelism defaults to 10 and is bounded by
/// script-fanout-max-parallel (50).
TEST_F(ScriptFanout, Parallelism) {
  const auto script = c_.AddScript(kShared, "quick", "true");
  struct Row {
    const char* name;
    std::string body;
    int parallel;
  } rows[] = {
      {"absent", R"({"scriptId":)" + std::to_string(script) + R"(,"machineIds":[)" + std::to_string(c_.MachineId()) + "]}", 10},
      {"asked", R"({"scriptId":)" + std::to_string(script) + R"(,"machineIds":[)" + std::to_string(c_.MachineId()) + R"(],"parallel":3})", 3},
      {"above the bound", R"({"scriptId":)" + std::to_string(script) + R"(,"machineIds":[)" + std::to_string(c_.MachineId()) + R"(],"parallel":500})", 50},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto res = c_.Call("POST", "/api/script-runs", r.body);
    ASSERT_EQ(res.Code(), 200) << res.Msg();
    EXPECT_EQ(ended(res.Data().to_number<std::uint64_t>()).at("run").at("parallel"), r.parallel);
  }
}

/// Output read from offsets while the run goes on comes whole and in order;
/// a watcher that comes after the end gets the kept output.
TEST_F(ScriptFanout, WatchedOutput) {
  const auto ids = machines(2);
  const auto script = c_.AddScript(kShared, "lines", "for i in 1 2 3 4 5 6; do echo line-$i; sleep 0.3; done");
  const auto id = started(script, ids, 2);
  std::string want;
  for (int i = 1; i <= 6; ++i) want += "line-" + std::to_string(i) + "\n";
  std::map<std::uint64_t, std::string> seen;
  std::map<std::uint64_t, int> pieces;
  bool done = false;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        done = true;
        const auto r = run(id);
        for (const auto& t : r.at("targets").as_array()) {
          const auto tid = t.at("id").to_number<std::uint64_t>();
          const auto out = output(id, tid, seen[tid].size()).Data();
          EXPECT_EQ(out.at("from").to_number<std::uint64_t>(), seen[tid].size());
          const auto& data = out.at("data").as_string();
          if (!data.empty()) ++pieces[tid];
          seen[tid] += std::string(data);
          done = done && out.at("state") != "running" && out.at("state") != "waiting" &&
                 seen[tid].size() == out.at("total").to_number<std::uint64_t>();
        }
        return done;
      },
      60s));
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [tid, text] : seen) {
    EXPECT_EQ(text, want);
    EXPECT_GT(pieces[tid], 1) << "the output came only at the end";
    const auto late = output(id, tid, 0).Data();
    EXPECT_EQ(late.at("data").as_string(), want);
    EXPECT_EQ(late.at("from"), 0);
  }
}

/// Everything a WebSocket watcher got: each target's output in order, its
/// states, the run's end.
struct Watched {
  std::map<std::uint64_t, std::string> output;  // by target
  std::map<std::uint64_t, int> pieces;
  std::map<std::uint64_t, std::vector<std::string>> states;
  std::map<std::uint64_t, std::uint64_t> machine;
  std::map<std::uint64_t, std::uint64_t> skipped;  // output bytes no longer kept when the watcher got there
  std::string end;
  std::string error;
};

Watched watch(testsupport::WsClient& ws) {
  Watched w;
  while (auto text = ws.Read(60s)) {
    const auto m = boost::json::parse(*text).as_object();
    const auto type = std::string(m.at("type").as_string());
    if (type == "end") {
      w.end = m.at("state").as_string();
      continue;
    }
    if (type == "error") {
      w.error = m.at("msg").as_string();
      continue;
    }
    const auto t = m.at("targetId").to_number<std::uint64_t>();
    w.machine[t] = m.at("machineId").to_number<std::uint64_t>();
    if (type == "state") {
      w.states[t].emplace_back(m.at("state").as_string());
      continue;
    }
    // Pieces follow each other: nothing twice, and nothing lost but what is
    // no longer kept (told by the piece's offset).
    const auto from = m.at("from").to_number<std::uint64_t>();
    const auto have = w.output[t].size() + w.skipped[t];
    EXPECT_GE(from, have);
    w.skipped[t] += from - std::min(from, have);
    w.output[t] += std::string(m.at("data").as_string());
    ++w.pieces[t];
  }
  return w;
}

/// The WebSocket of a run sends each machine's output as it comes, in order
/// and tagged with the machine, and the state changes; a watcher that comes
/// after the end gets the kept output; the code is needed.
TEST_F(ScriptFanout, LiveWebSocket) {
  const auto ids = machines(2);
  const auto script = c_.AddScript(kShared, "ticks", "for i in 1 2 3 4 5 6 7 8; do echo tick-$i; sleep 0.25; done");
  std::string want;
  for (int i = 1; i <= 8; ++i) want += "tick-" + std::to_string(i) + "\n";
  const auto id = started(script, ids, 2);
  const std::string target = "/api/script-runs/" + std::to_string(id) + "/watch?token=" + c_.Token();
  testsupport::WsClient live(c_.Server().Port(), target);
  const auto w = watch(live);
  EXPECT_EQ(w.end, "done");
  ASSERT_EQ(w.output.size(), 2u);
  for (const auto& [t, text] : w.output) {
    SCOPED_TRACE(t);
    EXPECT_EQ(text, want);
    EXPECT_EQ(w.skipped.at(t), 0u);
    EXPECT_GT(w.pieces.at(t), 1) << "the output came only at the end";
    EXPECT_EQ(w.states.at(t).back(), "ok");
    EXPECT_NE(std::find(ids.begin(), ids.end(), w.machine.at(t)), ids.end());
  }
  EXPECT_TRUE(live.GotCloseFrame());
  EXPECT_EQ(live.CloseCode(), 1000);

  testsupport::WsClient late(c_.Server().Port(), target);
  const auto l = watch(late);
  EXPECT_EQ(l.end, "done");
  EXPECT_EQ(l.output, w.output);
  for (const auto& [t, states] : l.states) EXPECT_EQ(states, std::vector<std::string>{"ok"});

  testsupport::WsClient refused(c_.Server().Port(), "/api/script-runs/" + std::to_string(id) +
                                                        "/watch?token=" + c_.Console().Token(77, "no-code"));
  EXPECT_EQ(watch(refused).error, "token error");
  testsupport::WsClient unknown(c_.Server().Port(), "/api/script-runs/987654/watch?token=" + c_.Token());
  EXPECT_EQ(watch(unknown).error, "该执行不存在");
}

/// A watcher that does not read never holds the run up: the run ends while
/// it waits, and when it reads again it gets the kept end of the output.
TEST_F(ScriptFanout, SlowWatcher) {
  const auto ids = machines(1);
  const auto script = c_.AddScript(kShared, "flood", "head -c 30000000 /dev/zero | tr '\\0' x; echo; echo fin");
  const auto id = started(script, ids, 1);
  testsupport::WsClient ws(c_.Server().Port(),
                           "/api/script-runs/" + std::to_string(id) + "/watch?token=" + c_.Token());
  ws.Pause(true);
  ended(id);
  ws.Pause(false);
  const auto w = watch(ws);
  EXPECT_EQ(w.end, "done");
  ASSERT_EQ(w.output.size(), 1u);
  const auto& [t, text] = *w.output.begin();
  EXPECT_GT(w.skipped.at(t), 0u);
  EXPECT_EQ(text.size() + w.skipped.at(t), 30000000u + 5);
  EXPECT_EQ(text.substr(text.size() - 5), "\nfin\n");
}

/// A run that another instance runs is not this one's to cancel or watch:
/// the answer names that instance.
TEST_F(ScriptFanout, RunOfAnotherInstance) {
  c_.Console().Sql("INSERT INTO t_script_run (script_id, script_name, params, parallel, targets, state, instance, "
                   "create_time) VALUES (1, 'elsewhere', '{}', 1, 1, 'running', 'node-b', NOW())");
  const auto run = c_.Console().Scalar("SELECT MAX(id) FROM `{db}`.t_script_run");
  c_.Console().Sql("INSERT INTO t_script_run_target (run_id, machine_id, machine_name, state, create_time) VALUES (" +
                   run + ", " + std::to_string(c_.MachineId()) + ", 'sshd', 'running', NOW())");
  const auto target = c_.Console().Scalar("SELECT MAX(id) FROM `{db}`.t_script_run_target");
  EXPECT_EQ(c_.Call("POST", "/api/script-runs/" + run + "/cancel").Msg(), "该执行由实例 node-b 运行，请在该实例上操作");
  EXPECT_EQ(c_.Call("GET", "/api/script-runs/" + run + "/targets/" + target + "/output").Msg(),
            "该执行由实例 node-b 运行，请在该实例上查看");
  testsupport::WsClient ws(c_.Server().Port(), "/api/script-runs/" + run + "/watch?token=" + c_.Token());
  EXPECT_EQ(watch(ws).error, "该执行由实例 node-b 运行，请在该实例上查看");
  // Its rows are there to read.
  EXPECT_EQ(c_.Call("GET", "/api/script-runs/" + run).Data().at("run").at("instance"), "node-b");
}

/// A console that keeps 1000 bytes of each machine's output.
class ScriptFanoutKeep : public ScriptFanout {
 protected:
  ScriptFanoutKeep() : ScriptFanout(Settings("  script-run-keep-bytes: 1000\n")) {}
};

/// Of a long output the row keeps the last script-run-keep-bytes, and the
/// output route tells from where that part starts.
TEST_F(ScriptFanoutKeep, TheEndOfTheOutputIsKept) {
  const auto ids = machines(2);
  // 1..2000, one a line: 8893 bytes.
  const auto script = c_.AddScript(kShared, "many", "seq 1 2000");
  std::string all;
  for (int i = 1; i <= 2000; ++i) all += std::to_string(i) + "\n";
  ASSERT_EQ(all.size(), 8893u);
  const auto id = started(script, ids, 2);
  const auto r = ended(id);
  ASSERT_EQ(r.at("targets").as_array().size(), 2u);
  for (const auto& t : r.at("targets").as_array()) {
    EXPECT_EQ(t.at("state"), "ok");
    EXPECT_EQ(t.at("outputBytes"), 8893);
    const auto tid = std::to_string(t.at("id").to_number<std::uint64_t>());
    EXPECT_EQ(c_.Console().Scalar("SELECT LENGTH(output) FROM `{db}`.t_script_run_target WHERE id = " + tid), "1000");
    const auto out = output(id, t.at("id").to_number<std::uint64_t>(), 0).Data();
    EXPECT_EQ(out.at("total"), 8893);
    EXPECT_EQ(out.at("from"), 8893 - 1000);
    EXPECT_EQ(out.at("data").as_string(), all.substr(all.size() - 1000));
    // From an offset inside the kept part on, only the rest.
    const auto rest = output(id, t.at("id").to_number<std::uint64_t>(), 8800).Data();
    EXPECT_EQ(rest.at("from"), 8800);
    EXPECT_EQ(rest.at("data").as_string(), all.substr(8800));
  }
}

/// The console of one named instance, to be started again.
class ScriptFanoutRestart : public ScriptFanout {
 protected:
  ScriptFanoutRestart() : ScriptFanout(Settings("  instance-name: node-a\n  script-run-retention-days: 30\n")) {}

  /// A finished run of the instance, created the given days ago, with one
  /// target; its id.
  std::string pastRun(const std::string& name, int daysAgo) {
    const auto ago = "NOW() - INTERVAL " + std::to_string(daysAgo) + " DAY";
    c_.Console().Sql("INSERT INTO t_script_run (script_id, script_name, params, parallel, targets, state, instance, "
                     "create_time, end_time) VALUES (1, '" + name + "', '{}', 1, 1, 'done', 'node-a', " + ago + ", " +
                     ago + ")");
    const auto run = c_.Console().Scalar("SELECT MAX(id) FROM `{db}`.t_script_run");
    c_.Console().Sql("INSERT INTO t_script_run_target (run_id, machine_id, machine_name, state, create_time) VALUES (" +
                     run + ", " + std::to_string(c_.MachineId()) + ", 'sshd', 'ok', " + ago + ")");
    return run;
  }

  std::string scalar(const std::string& sql) { return c_.Console().Scalar(sql); }
};

/// The instance dies while a run goes on (one target running, one waiting):
/// at its next start the run and both targets are "lost", a run that
/// another instance runs stays as it is, and runs past the retention go
/// with their targets.
TEST_F(ScriptFanoutRestart, LostAtTheNextStartAndRetention) {
  const auto ids = machines(2);
  const auto script = c_.AddScript(kShared, "cut", "echo begun; sleep 25");
  const auto id = std::to_string(started(script, ids, 1));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        return scalar("SELECT GROUP_CONCAT(state ORDER BY id) FROM `{db}`.t_script_run_target WHERE run_id = " + id) ==
               "running,waiting";
      },
      30s));
  const auto old = pastRun("old", 40);
  const auto young = pastRun("young", 20);
  c_.Console().Sql("INSERT INTO t_script_run (script_id, script_name, params, parallel, targets, state, instance, "
                   "create_time) VALUES (1, 'elsewhere', '{}', 1, 0, 'running', 'node-b', NOW())");
  const auto other = scalar("SELECT MAX(id) FROM `{db}`.t_script_run");
  ::kill(c_.Server().Process().Pid(), SIGKILL);
  c_.Server().Process().Wait(10s);
  ASSERT_EQ(scalar("SELECT state FROM `{db}`.t_script_run WHERE id = " + id), "running");

  testsupport::ServerProcess second(testsupport::ConsoleBinary(), {"-e", "config.yml"}, c_.Server().Dir().Path());
  ASSERT_TRUE(second.WaitForListening(60s));
  EXPECT_EQ(scalar("SELECT CONCAT(state, '/', end_time IS NOT NULL) FROM `{db}`.t_script_run WHERE id = " + id),
            "lost/1");
  EXPECT_EQ(scalar("SELECT GROUP_CONCAT(CONCAT(state, '/', end_time IS NOT NULL) ORDER BY id) FROM "
                   "`{db}`.t_script_run_target WHERE run_id = " + id),
            "lost/1,lost/1");
  EXPECT_EQ(scalar("SELECT state FROM `{db}`.t_script_run WHERE id = " + other), "running");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM `{db}`.t_script_run WHERE id IN (" + old + ", " + young + ")"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM `{db}`.t_script_run_target WHERE run_id = " + old), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM `{db}`.t_script_run_target WHERE run_id = " + young), "1");
  EXPECT_EQ(scalar("SELECT script_name FROM `{db}`.t_script_run WHERE id = " + young), "young");
}

/// A machine's own script runs only there; unknown machines and scripts are
/// refused; the routes need the code.
TEST_F(ScriptFanout, Refusals) {
  const auto ids = machines(1);
  const auto own = c_.AddScript(c_.MachineId(), "own", "echo own");
  EXPECT_EQ(start(own, {c_.MachineId(), ids[0]}, 2).Msg(), "该脚本不属于该机器");
  EXPECT_EQ(start(own, {}, 2).Msg(), "请选择机器");
  EXPECT_EQ(start(987654, {c_.MachineId()}, 2).Msg(), "该脚本不存在");
  const auto shared = c_.AddScript(kShared, "shared", "echo shared");
  EXPECT_EQ(start(shared, {c_.MachineId(), 987654}, 2).Msg(), "该机器不存在");
  EXPECT_EQ(c_.Call("POST", "/api/script-runs", "{not json").Body.at("code"), 400);

  const auto id = started(own, {c_.MachineId()}, 1);
  const auto noCode = c_.Console().Token(77, "no-code");
  const std::string runPath = "/api/script-runs/" + std::to_string(id);
  const boost::json::value tokenError = boost::json::parse(R"({"code":501,"msg":"token error","data":null})");
  struct Row {
    const char* method;
    std::string path;
    std::string body;
  } rows[] = {
      {"POST", "/api/script-runs", R"({"scriptId":1,"machineIds":[1]})"},
      {"GET", "/api/script-runs", ""},
      {"GET", runPath, ""},
      {"GET", runPath + "/targets/1/output", ""},
      {"POST", runPath + "/cancel", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(c_.Console().Call(r.method, r.path, noCode, r.body).Body, tokenError);
  }
  ended(id);
  const auto page = c_.Call("GET", "/api/script-runs?pageNum=1&pageSize=5");
  ASSERT_EQ(page.Code(), 200);
  EXPECT_EQ(page.Data().at("list").as_array().front().at("id"), id);
}

}  // namespace
