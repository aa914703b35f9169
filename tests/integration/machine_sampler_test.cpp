// The status sampler against private sshds and the private MariaDB: samples
// at the interval with a real top's values, unreachable and frozen machines,
// retention and thinning, one sampler among several instances, and the
// routes' down-sampling.
#include "base/ctx/token.hpp"
#include "tests/support/machine_console.hpp"
#include "tests/support/slack.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using testsupport::MachineConsole;

namespace {

constexpr auto kPatience = 60s;  // generous: a loaded machine under TSan

struct Sample {
  std::uint64_t machine = 0;
  double timeMs = 0;
  bool reachable = false;
  std::string error;
  long long memTotal = 0;
  int cores = 0;
  int tasks = 0;
};

/// The samples stored in schema, by machine and time.
std::vector<Sample> samplesOf(testsupport::TestSchema& schema, const std::string& where = "1") {
  std::vector<Sample> out;
  // One query per column keeps to the support's scalar interface: the rows
  // come back as one text of "machine|ms|reachable|mem|cores|tasks|error" lines.
  const auto text = testsupport::QueryScalar(
      schema.Env(), "SELECT GROUP_CONCAT(CONCAT_WS('|', machine_id, ROUND(UNIX_TIMESTAMP(sample_time) * 1000), "
                    "reachable, mem_total, cores, tasks, REPLACE(error, '\\n', ' ')) ORDER BY machine_id, sample_time "
                    "SEPARATOR '\\n') FROM `" + schema.Name() + "`.t_machine_sample WHERE " + where);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string v[7];
    for (int i = 0; i < 6; ++i) std::getline(f, v[i], '|');
    std::getline(f, v[6]);
    out.push_back({std::stoull(v[0]), std::stod(v[1]), v[2] == "1", v[6], std::stoll(v[3]), std::stoi(v[4]),
                   std::stoi(v[5])});
  }
  return out;
}

std::vector<Sample> samplesOfMachine(testsupport::TestSchema& schema, std::uint64_t id) {
  return samplesOf(schema, "machine_id = " + std::to_string(id));
}

/// Polls until pred holds or kPatience passed.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return pred();
}

std::string sql(const std::string& s) { return testsupport::SqlLiteral(s); }

/// Stops a private sshd's listener and every session process below it
/// (SIGSTOP: connections to it hang, new ones wait in its backlog) and
/// resumes them when it goes.
class Frozen {
 public:
  explicit Frozen(const testsupport::PrivateSshd& sshd) {
    pids_.push_back(std::stoi(testsupport::ShellOutput("cat " + sshd.Env().Dir + "/sshd.pid")));
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      std::istringstream children(
          testsupport::ShellOutput("ps -o pid= --ppid " + std::to_string(pids_[i]) + " || true"));
      for (pid_t p; children >> p;) pids_.push_back(p);
    }
    for (const auto p : pids_) ::kill(p, SIGSTOP);
  }
  ~Frozen() {
    for (const auto p : pids_) ::kill(p, SIGCONT);
  }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

 private:
  std::vector<pid_t> pids_;
};

/// The console with sampling (by default every second, four machines at
/// once) and test machines: "good" (a private sshd) and "closed" (a port
/// that refuses).
class Sampler : public ::testing::Test {
 protected:
  static testsupport::ConsoleOptions options(const std::string& samplerYaml) {
    testsupport::ConsoleOptions opts;
    opts.TestRoutes = false;
    opts.ExtraServerYaml = samplerYaml;
    return opts;
  }

  explicit Sampler(const std::string& samplerYaml = "  status-sample-interval: 1\n  status-sample-parallel: 4\n")
      : console_("machine_sampler", options(samplerYaml)), token_(ctx::SignToken(console_.JwtKey(), 1, "ops")) {
    EXPECT_EQ(post("/api/machines", testsupport::MachineBody(good_.Env(), "good", good_.Env().Password)).at("code"),
              200);
    goodId_ = lastId();
    closedId_ = copyMachine(goodId_, "closed", closed_.Port());
  }

  boost::json::value get(const std::string& target) const {
    return testsupport::JsonOf(console_.Call("GET", target, "", {{"Authorization", token_}}));
  }
  boost::json::value post(const std::string& target, const std::string& body) const {
    return testsupport::JsonOf(
        console_.Call("POST", target, body, {{"Authorization", token_}, {"Content-Type", "application/json"}}));
  }
  std::uint64_t lastId() {
    return std::stoull(testsupport::QueryScalar(schema().Env(), "SELECT MAX(id) FROM `" + schema().Name() + "`.t_machine"));
  }
  /// A machine row with the login of the row from and another port.
  std::uint64_t copyMachine(std::uint64_t from, const std::string& name, int port) {
    schema().Run("INSERT INTO t_machine (name, ip, username, password, port) SELECT " + sql(name) +
                 ", ip, username, password, " + std::to_string(port) + " FROM t_machine WHERE id = " +
                 std::to_string(from));
    return lastId();
  }
  testsupport::TestSchema& schema() { return console_.Schema(); }
  /// The connection id holding the sampler's named lock on the schema, "" when none does.
  std::string lockHolder() {
    return testsupport::QueryScalar(schema().Env(), "SELECT IFNULL(IS_USED_LOCK(CONCAT('korvane-sampler-', MD5(" +
                                                        sql(schema().Name()) + "))), '')");
  }

  /// A second console on the same database and configuration (port 0: a port of its own).
  std::unique_ptr<testsupport::ServerProcess> secondInstance(testsupport::TempDir& dir) {
    std::ifstream in(console_.Dir().Path() + "/config.yml");
    dir.Write("config.yml", std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    auto proc = std::make_unique<testsupport::ServerProcess>(testsupport::ConsoleBinary(),
                                                             std::vector<std::string>{"-e", "config.yml"}, dir.Path());
    if (!proc->WaitForListening(30s)) throw std::runtime_error("second instance did not start:\n" + proc->Stderr());
    return proc;
  }

  testsupport::PrivateSshd good_;
  testsupport::ClosedPort closed_;
  testsupport::ConsoleServer console_;
  std::string token_;
  std::uint64_t goodId_ = 0;
  std::uint64_t closedId_ = 0;
};

/// Two machines read at once.
class SamplerTwoAtOnce : public Sampler {
 protected:
  SamplerTwoAtOnce() : Sampler("  status-sample-interval: 1\n  status-sample-parallel: 2\n") {}
};

constexpr auto kSlowInterval = 3s;

/// Samples every kSlowInterval, so that "within two intervals" leaves a
/// loaded machine an interval of its own.
class SamplerSlow : public Sampler {
 protected:
  SamplerSlow() : Sampler("  status-sample-interval: " + std::to_string(kSlowInterval.count()) + "\n") {}
};

/// Sampling switched off.
class SamplerOff : public Sampler {
 protected:
  SamplerOff() : Sampler("  status-sample-interval: 0\n") {}
};

long long memTotalKiB() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  long long kib = 0;
  in >> key >> kib;
  return kib;
}

}  // namespace

/// Every machine is sampled once per interval: the reachable one with the
/// values of its real top (the sshd runs on this host, so its memory is
/// ours), the refusing one as unreachable with the dial's error; the fleet
/// route answers both.
TEST_F(Sampler, SamplesAtTheIntervalWithRealValuesAndErrors) {
  ASSERT_TRUE(eventually([&] { return samplesOfMachine(schema(), goodId_).size() >= 4; }));
  const auto good = samplesOfMachine(schema(), goodId_);
  for (std::size_t i = 0; i < good.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(good[i].reachable) << good[i].error;
    EXPECT_NEAR(static_cast<double>(good[i].memTotal), static_cast<double>(memTotalKiB()), 1024.0);
    EXPECT_GT(good[i].tasks, 0);
    EXPECT_GE(good[i].cores, 1);
    // Once per interval, not in bursts.
    if (i > 0) {
      EXPECT_GE(good[i].timeMs - good[i - 1].timeMs, 500) << "samples closer than the interval";
    }
  }
  const auto closed = samplesOfMachine(schema(), closedId_);
  ASSERT_FALSE(closed.empty());
  for (const auto& s : closed) {
    EXPECT_FALSE(s.reachable);
    EXPECT_FALSE(s.error.empty());
  }

  const auto fleet = get("/api/machine-samples");
  ASSERT_EQ(fleet.at("code"), 200) << fleet;
  std::map<std::string, boost::json::object> byName;
  for (const auto& m : fleet.at("data").as_array()) byName[std::string(m.at("name").as_string())] = m.as_object();
  ASSERT_EQ(byName.size(), 2u) << fleet;
  EXPECT_EQ(byName["good"].at("latest").at("reachable"), true);
  EXPECT_GT(byName["good"].at("latest").at("memTotal").to_number<double>(), 0);
  EXPECT_GT(byName["good"].at("lastReachable").to_number<double>(), 0);
  EXPECT_FALSE(byName["good"].at("cpu").as_array().empty());
  EXPECT_EQ(byName["closed"].at("latest").at("reachable"), false);
  EXPECT_FALSE(byName["closed"].at("latest").at("error").as_string().empty());
  EXPECT_EQ(byName["closed"].at("lastReachable"), 0);

  // Without a token nothing is told.
  const auto anonymous = testsupport::JsonOf(console_.Call("GET", "/api/machine-samples"));
  EXPECT_NE(anonymous.at("code"), 200);
  EXPECT_FALSE(anonymous.as_object().contains("data") && anonymous.at("data").is_array());
}

/// A machine whose sshd is stopped (SIGSTOP: connections hang) is read by
/// one worker at a time and holds up neither the others nor the next rounds.
TEST_F(Sampler, FrozenMachineDelaysNobodyAndIsNotReadTwiceAtOnce) {
  testsupport::PrivateSshd frozen;
  ASSERT_EQ(post("/api/machines", testsupport::MachineBody(frozen.Env(), "frozen", frozen.Env().Password)).at("code"),
            200);
  const auto frozenId = lastId();
  ASSERT_TRUE(eventually([&] { return !samplesOfMachine(schema(), frozenId).empty(); }));
  std::optional<Frozen> freeze(std::in_place, frozen);
  const auto frozenBefore = samplesOfMachine(schema(), frozenId).size();
  const auto goodBefore = samplesOfMachine(schema(), goodId_).size();
  // Meanwhile the good machine goes on once per interval.
  const bool goodWentOn = eventually([&] { return samplesOfMachine(schema(), goodId_).size() >= goodBefore + 8; });
  // The frozen one is recorded as unreachable once its read gave up.
  const bool frozenFailed = eventually([&] {
    const auto s = samplesOfMachine(schema(), frozenId);
    return s.size() > frozenBefore && !s.back().reachable;
  });
  const auto frozenSamples = samplesOfMachine(schema(), frozenId);
  freeze.reset();
  ASSERT_TRUE(goodWentOn);
  ASSERT_TRUE(frozenFailed);
  // A read of the frozen machine lasts until the SSH timeout (seconds); had
  // the rounds started it again while it ran, its samples would come once
  // per interval.
  for (std::size_t i = frozenBefore + 1; i < frozenSamples.size(); ++i) {
    EXPECT_GE(frozenSamples[i].timeMs - frozenSamples[i - 1].timeMs, 2000) << "read again while being read";
  }
  for (std::size_t i = frozenBefore; i < frozenSamples.size(); ++i) {
    if (frozenSamples[i].timeMs > frozenSamples[frozenBefore > 0 ? frozenBefore - 1 : 0].timeMs + 1500) {
      EXPECT_FALSE(frozenSamples[i].reachable);
    }
  }
  EXPECT_LT(frozenSamples.size() - frozenBefore, 6u);
}

/// The sweep (when an instance takes the lock) removes samples beyond the
/// retention, thins those older than a day to one per 10 minutes and leaves
/// the recent ones; samples of a removed machine go.
TEST_F(Sampler, RetentionAndThinning) {
  ASSERT_TRUE(eventually([&] { return !samplesOfMachine(schema(), goodId_).empty(); }));
  console_.Process().Kill();
  const auto id = std::to_string(goodId_);
  schema().Run("DELETE FROM t_machine_sample");
  const auto insert = [&](const std::string& machine, const std::string& when, int tasks) {
    schema().Run("INSERT INTO t_machine_sample (machine_id, sample_time, reachable, tasks) VALUES (" + machine + ", " +
                 when + ", 1, " + std::to_string(tasks) + ")");
  };
  // A 10-minute slot two days ago, taken from its start.
  const std::string slot = "FROM_UNIXTIME(FLOOR(UNIX_TIMESTAMP(NOW() - INTERVAL 2 DAY) / 600) * 600)";
  insert(id, "NOW() - INTERVAL 8 DAY", 1);                     // beyond 7 days: goes
  insert(id, "NOW() - INTERVAL 7 DAY - INTERVAL 1 HOUR", 2);   // goes
  for (int i = 0; i < 5; ++i) insert(id, slot + " + INTERVAL " + std::to_string(i * 100) + " SECOND", 10 + i);
  insert(id, slot + " + INTERVAL 700 SECOND", 20);             // the next slot: kept
  for (int i = 0; i < 3; ++i) insert(id, "NOW() - INTERVAL 30 MINUTE + INTERVAL " + std::to_string(i) + " SECOND", 30 + i);
  insert("999999", "NOW() - INTERVAL 1 HOUR", 40);             // no such machine: goes

  testsupport::TempDir dir("kv-sampler-second");
  const auto second = secondInstance(dir);
  ASSERT_TRUE(second->WaitForStderr("状态采样: 清理样本", kPatience)) << second->Stderr();
  std::vector<int> kept;
  for (const auto& s : samplesOf(schema(), "tasks < 100 AND tasks > 0")) kept.push_back(s.tasks);
  // The first of the thinned slot, the next slot, the recent three.
  EXPECT_EQ(kept, (std::vector<int>{10, 20, 30, 31, 32}));
}

/// Two instances on one database: exactly one samples, once per interval;
/// when it stops, the other goes on.
TEST_F(Sampler, OneSamplerAmongInstances) {
  ASSERT_TRUE(console_.WaitForLog("状态采样: 本实例开始采样"));
  testsupport::TempDir dir("kv-sampler-second");
  const auto second = secondInstance(dir);
  const auto before = samplesOfMachine(schema(), goodId_).size();
  ASSERT_TRUE(eventually([&] { return samplesOfMachine(schema(), goodId_).size() >= before + 6; }));
  EXPECT_EQ(second->Stderr().find("本实例开始采样"), std::string::npos) << "two samplers";
  const auto both = samplesOfMachine(schema(), goodId_);
  for (std::size_t i = before + 1; i < both.size(); ++i) {
    EXPECT_GE(both[i].timeMs - both[i - 1].timeMs, 500) << "sampled twice per interval";
  }

  console_.Process().Kill();  // SIGTERM: a clean stop
  EXPECT_EQ(console_.Process().Wait(10s), 0) << console_.Process().Stderr();
  ASSERT_TRUE(second->WaitForStderr("状态采样: 本实例开始采样", kPatience)) << second->Stderr();
  const auto afterStop = samplesOfMachine(schema(), goodId_).size();
  ASSERT_TRUE(eventually([&] { return samplesOfMachine(schema(), goodId_).size() >= afterStop + 3; }));
  const auto after = samplesOfMachine(schema(), goodId_);
  for (std::size_t i = afterStop + 1; i < after.size(); ++i) {
    EXPECT_GE(after[i].timeMs - after[i - 1].timeMs, 500) << "sampled twice per interval";
  }
}

/// The holder's end hands the lock on within two intervals: to the second
/// instance when the first stops cleanly, to a third when the second is
/// killed (SIGKILL: its connection, and with it the lock, ends with the
/// process). The two instances that wait do not hold it meanwhile.
TEST_F(SamplerSlow, TakesOverWithinTwoIntervals) {
  ASSERT_TRUE(console_.WaitForLog("状态采样: 本实例开始采样"));
  const auto firstHolder = lockHolder();
  ASSERT_NE(firstHolder, "");
  const auto twoIntervals = testsupport::Slackened(std::chrono::duration_cast<std::chrono::milliseconds>(2 * kSlowInterval));

  testsupport::TempDir secondDir("kv-sampler-second");
  const auto second = secondInstance(secondDir);
  testsupport::TempDir thirdDir("kv-sampler-third");
  const auto third = secondInstance(thirdDir);
  console_.Process().Kill();
  ASSERT_EQ(console_.Process().Wait(10s), 0) << console_.Process().Stderr();
  const auto tookOver = [](const auto& proc) { return proc->Stderr().find("本实例开始采样") != std::string::npos; };
  const auto deadline = std::chrono::steady_clock::now() + twoIntervals;
  while (!tookOver(second) && !tookOver(third) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tookOver(second) || tookOver(third)) << "no instance took over within two intervals of the stop";
  // Whichever took it, the other still waits.
  const auto& holder = tookOver(second) ? second : third;
  const auto& waiter = &holder == &second ? third : second;
  EXPECT_FALSE(tookOver(waiter)) << "two samplers";
  const auto secondHolder = lockHolder();
  EXPECT_NE(secondHolder, "");
  EXPECT_NE(secondHolder, firstHolder);

  ::kill(holder->Pid(), SIGKILL);
  ASSERT_TRUE(holder->Wait(10s).has_value());
  EXPECT_TRUE(waiter->WaitForStderr("状态采样: 本实例开始采样", twoIntervals))
      << "no instance took over within two intervals of the kill:\n" << waiter->Stderr();
  const auto afterKill = samplesOfMachine(schema(), goodId_).size();
  EXPECT_TRUE(eventually([&] { return samplesOfMachine(schema(), goodId_).size() >= afterKill + 2; }));
}

/// With status-sample-parallel 2, four machines whose sshd hangs (stopped
/// before their first dial, each dial waits for its timeout) are dialled two
/// at a time: their sshd never has more than two connections, and has two.
TEST_F(SamplerTwoAtOnce, AtMostParallelReadsAtOnce) {
  testsupport::PrivateSshd frozen;
  std::optional<Frozen> freeze(std::in_place, frozen);
  std::vector<std::uint64_t> hung;
  for (int i = 0; i < 4; ++i) hung.push_back(copyMachine(goodId_, "hung" + std::to_string(i), frozen.Env().Port));
  int most = 0;
  // Until each of them was given up at least once: two batches of two.
  const bool allFailed = eventually([&] {
    most = std::max(most, frozen.CountConnections());
    return std::all_of(hung.begin(), hung.end(), [&](std::uint64_t id) {
      const auto s = samplesOfMachine(schema(), id);
      return !s.empty() && !s.back().reachable;
    });
  });
  most = std::max(most, frozen.CountConnections());
  freeze.reset();
  ASSERT_TRUE(allFailed);
  EXPECT_LE(most, 2) << "more machines read at once than status-sample-parallel";
  EXPECT_EQ(most, 2) << "the workers did not read in parallel";
  for (const auto id : hung) EXPECT_FALSE(samplesOfMachine(schema(), id).back().error.empty());
}

/// With sampling off no instance takes the lock or stores a sample; the
/// status route reads the machine as always, and the sample routes answer
/// the machines without samples and an empty history.
TEST_F(SamplerOff, StatusRouteAsAlways) {
  const auto top = get("/api/machines/" + std::to_string(goodId_) + "/top");
  ASSERT_EQ(top.at("code"), 200) << top;
  EXPECT_GT(top.at("data").at("totalTask").to_number<int>(), 0);
  EXPECT_GT(top.at("data").at("totalMem").to_number<double>(), 0);

  const auto fleet = get("/api/machine-samples");
  ASSERT_EQ(fleet.at("code"), 200) << fleet;
  ASSERT_EQ(fleet.at("data").as_array().size(), 2u) << fleet;
  for (const auto& m : fleet.at("data").as_array()) {
    EXPECT_TRUE(m.at("latest").is_null()) << m;
    EXPECT_EQ(m.at("lastReachable"), 0) << m;
    EXPECT_TRUE(m.at("cpu").as_array().empty()) << m;
  }
  const auto history = get("/api/machine-samples/" + std::to_string(goodId_));
  ASSERT_EQ(history.at("code"), 200) << history;
  EXPECT_TRUE(history.at("data").at("series").at("cpu").as_array().empty()) << history;

  // A sampler would take the lock and sample at once when the console starts.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(lockHolder(), "");
  EXPECT_TRUE(samplesOf(schema()).empty());
  EXPECT_EQ(console_.Process().Stderr().find("状态采样"), std::string::npos) << console_.Process().Stderr();
}

/// The landing page's sparkline: per machine and minute of the last hour
/// the busiest reachable sample, at the minute's first sample; unreachable
/// samples and older ones count for nothing.
TEST_F(SamplerOff, FleetSparklineIsTheBusiestOfEachMinute) {
  const auto id = std::to_string(goodId_);
  const std::string minute = "FROM_UNIXTIME(FLOOR(UNIX_TIMESTAMP(NOW() - INTERVAL 40 MINUTE) / 60) * 60)";
  const auto insert = [&](const std::string& when, int reachable, int idle) {
    schema().Run("INSERT INTO t_machine_sample (machine_id, sample_time, reachable, cpu_id) VALUES (" + id + ", " +
                 when + ", " + std::to_string(reachable) + ", " + std::to_string(idle) + ")");
  };
  insert(minute + " + INTERVAL 5 SECOND", 1, 90);
  insert(minute + " + INTERVAL 20 SECOND", 1, 15);   // the busiest of its minute
  insert(minute + " + INTERVAL 40 SECOND", 1, 70);
  insert(minute + " + INTERVAL 50 SECOND", 0, 0);    // unreachable: not a reading
  insert(minute + " + INTERVAL 70 SECOND", 1, 40);   // the next minute
  insert(minute + " + INTERVAL 130 SECOND", 0, 0);   // a minute with no reading
  insert("NOW() - INTERVAL 2 HOUR", 1, 0);           // before the hour
  const auto firstMs = std::stod(testsupport::QueryScalar(
      schema().Env(), "SELECT ROUND(UNIX_TIMESTAMP(" + minute + " + INTERVAL 5 SECOND) * 1000)"));

  const auto fleet = get("/api/machine-samples");
  ASSERT_EQ(fleet.at("code"), 200) << fleet;
  for (const auto& m : fleet.at("data").as_array()) {
    SCOPED_TRACE(m.at("name").as_string().c_str());
    const auto& cpu = m.at("cpu").as_array();
    if (m.at("id").to_number<std::uint64_t>() != goodId_) {
      EXPECT_TRUE(cpu.empty()) << m;
      continue;
    }
    ASSERT_EQ(cpu.size(), 2u) << m;
    EXPECT_EQ(cpu[0].as_array().at(0).to_number<double>(), firstMs);
    EXPECT_EQ(cpu[0].as_array().at(1).to_number<double>(), 85.0);
    EXPECT_EQ(cpu[1].as_array().at(0).to_number<double>(), firstMs + 65'000);
    EXPECT_EQ(cpu[1].as_array().at(1).to_number<double>(), 60.0);
    EXPECT_EQ(m.at("latest").at("reachable"), false) << "the newest sample is the unreachable one";
    EXPECT_EQ(m.at("lastReachable").to_number<double>(), firstMs + 65'000);
  }
}

/// The history route thins a long series to the points asked for and keeps
/// its spike and its dip; bad ranges are refused.
TEST_F(Sampler, HistoryRouteKeepsSpikes) {
  const auto id = std::to_string(goodId_);
  // 1000 samples one second apart ending an hour ago, idle 90 % (10 % busy),
  // with one sample fully busy and one fully idle.
  std::string values;
  for (int i = 0; i < 1000; ++i) {
    const int idle = i == 321 ? 0 : i == 654 ? 100 : 90;
    values += std::string(values.empty() ? "" : ",") + "(" + id + ", NOW() - INTERVAL 1 HOUR - INTERVAL " +
              std::to_string(1000 - i) + " SECOND, 1, " + std::to_string(idle) + ", 1000, 500)";
  }
  schema().Run("INSERT INTO t_machine_sample (machine_id, sample_time, reachable, cpu_id, mem_total, mem_avail) VALUES " +
               values);
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const auto from = std::to_string(nowMs - 3 * 3600 * 1000);
  const auto to = std::to_string(nowMs - 3600 * 1000);
  const auto res = get("/api/machine-samples/" + id + "?from=" + from + "&to=" + to + "&points=50");
  ASSERT_EQ(res.at("code"), 200) << res;
  const auto& cpu = res.at("data").at("series").at("cpu").as_array();
  EXPECT_LE(cpu.size(), 50u);
  EXPECT_GE(cpu.size(), 25u);
  std::vector<double> values_;
  for (const auto& p : cpu) values_.push_back(p.as_array().at(1).to_number<double>());
  EXPECT_NE(std::find(values_.begin(), values_.end(), 100.0), values_.end()) << "spike lost";
  EXPECT_NE(std::find(values_.begin(), values_.end(), 0.0), values_.end()) << "dip lost";
  EXPECT_NE(std::find(values_.begin(), values_.end(), 10.0), values_.end());
  const auto& mem = res.at("data").at("series").at("mem").as_array();
  ASSERT_FALSE(mem.empty());
  EXPECT_EQ(mem[0].as_array().at(1).to_number<double>(), 50.0);

  struct Bad {
    const char* query;
    const char* msg;
  };
  const Bad bad[] = {
      {"?from=2000&to=1000", "时间范围错误"},
      {"?from=-1&to=1000", "时间范围错误"},
      {"?to=99999999999999999", "时间范围错误"},
      {"?points=1", "points错误"},
      {"?points=100000", "points错误"},
      {"?points=x", "query param not int"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.query);
    const auto r = get("/api/machine-samples/" + id + b.query);
    EXPECT_EQ(r.at("msg"), b.msg) << r;
  }
  EXPECT_NE(testsupport::JsonOf(console_.Call("GET", "/api/machine-samples/" + id)).at("code"), 200);
}
