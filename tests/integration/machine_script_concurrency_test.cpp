// Long script runs take no capacity from the other routes: while 40 runs of
// `sleep 30` are in flight on one machine, sign-in, the resource tree and a
// database console query are answered, all before any of the runs ends.
#include "tests/support/db_console.hpp"
#include "tests/support/managed_db_env.hpp"
#include "tests/support/script_console.hpp"
#include "tests/support/slack.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using testsupport::ScriptConsole;

namespace {

constexpr int kRuns = 40;
// How long each run's command lasts: long enough for every run to reach the
// machine and for the other routes to answer meanwhile.
constexpr auto kRunTime = testsupport::Slackened(std::chrono::seconds(5));
const std::string kSleep = "sleep " + std::to_string(kRunTime.count());

/// Processes of kSleep of the sshd's test account.
int sleepsRunning(const testsupport::SshdEnv& sshd) {
  const auto out = testsupport::ShellOutput("pgrep -c -u " + sshd.User + " -x -f '" + kSleep + "' || true");
  return out.empty() ? 0 : std::stoi(out);
}

TEST(MachineScriptLoad, LongRunsDoNotStallOtherRoutes) {
  testsupport::ManagedDbEnv managed("scriptload");
  managed.Exec("CREATE TABLE t (n INT)");
  managed.Exec("INSERT INTO t VALUES (7)");
  ScriptConsole c("machine_script_load");
  testsupport::InsertDb(c.Server().Schema(), managed.Record(1));
  const auto m = c.MachineId();
  const auto sleep = c.AddScript(m, "sleep", kSleep);
  const int before = sleepsRunning(c.Sshd());

  std::atomic<int> finished{0};
  std::vector<testsupport::JsonAnswer> answers(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      answers[i] = c.Run(m, sleep);
      ++finished;
    });
  }
  struct Join {
    std::vector<std::thread>& threads;
    ~Join() {
      for (auto& t : threads) t.join();
    }
  } join{runs};

  // All runs reach the machine (bounded wait: the runs last kRunTime).
  int running = 0;
  for (int i = 0; i < kRunTime / std::chrono::milliseconds(100) && (running = sleepsRunning(c.Sshd()) - before) < kRuns;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(running, kRuns);

  const auto login = c.Console().Login("operator", "operator-pw");
  ASSERT_EQ(login.Code(), 200) << login.Body;
  const auto token = std::string(login.Data().at("token").as_string());
  const auto tree = c.Console().Call("GET", "/api/sys/resources", token);
  EXPECT_EQ(tree.Code(), 200) << tree.Body;
  const auto select = c.Console().Call("GET", testsupport::SelectTarget(1, "SELECT n FROM t"), token);
  EXPECT_EQ(select.Code(), 200) << select.Body;
  EXPECT_EQ(boost::json::serialize(select.Data()), R"([{"n":"7"}])");
  // Answered while every run still waits for its command.
  EXPECT_EQ(finished.load(), 0);
  EXPECT_EQ(sleepsRunning(c.Sshd()) - before, kRuns);

  for (auto& t : runs) t.join();
  runs.clear();
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].Body, testsupport::Success(boost::json::string("")));
  }
}

}  // namespace
