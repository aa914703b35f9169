/*
 * Reads each machine's load at a steady interval and stores it as a sample, with one of several
 * instances doing so at a time. A rounds thread asks a database lock whether it is this instance's
 * turn, then queues the machines; worker threads take them from queue_, read them and insert the
 * result. Both kinds of thread share mu_ and wake_, and neither holds mu_ while it talks to the
 * database or a machine. Destroying the sampler stops the threads and gives up the lock.
 */
#include "server/devops/application/status_sampler.hpp"

#include "base/config/config.hpp"
#include "base/global/global.hpp"
#include "base/logger/logger.hpp"
#include "base/model/db.hpp"
#include "base/model/db_options.hpp"
#include "server/devops/application/machine_app.hpp"
#include "server/devops/infrastructure/machine/machine.hpp"
#include "server/devops/domain/repository/machine_sample.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace application {

namespace {

using namespace std::chrono_literals;

constexpr auto kSweepEvery = 10min;
constexpr std::size_t kMaxErrorBytes = 1000;
// Held by this connection: 1; else taken now (1) or held by another (0).
constexpr std::string_view kLockSql =
    "SELECT IF(IS_USED_LOCK(CONCAT('korvane-sampler-', MD5(DATABASE()))) <=> CONNECTION_ID(), 1, "
    "GET_LOCK(CONCAT('korvane-sampler-', MD5(DATABASE())), 0))";

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// text cut to at most kMaxErrorBytes at a UTF-8 character boundary.
std::string errorText(std::string text) {
  if (text.size() <= kMaxErrorBytes) return text;
  // A 10xxxxxx byte at the cut means a character would be split. With a three-byte character at
  // bytes 998 to 1000, the loop steps back from 1000 to 998 and drops it whole.
  std::size_t end = kMaxErrorBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

class sampler final : public StatusSampler {
 public:
  sampler(SamplerSettings settings, std::shared_ptr<model::Db> lockDb, std::shared_ptr<IMachine> machines,
          std::shared_ptr<repository::MachineSample> samples)
      : settings_(settings), lockDb_(std::move(lockDb)), machines_(std::move(machines)), samples_(std::move(samples)) {
    for (std::size_t i = 0; i < std::max<std::size_t>(settings_.Parallel, 1); ++i)
      workers_.emplace_back([this] { work(); });
    rounds_ = std::thread([this] { run(); });
  }

  // A read in progress is not interrupted, so this lasts until it ends. The rounds' thread is
  // joined before lockDb_ goes, as it queries through it.
  ~sampler() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    rounds_.join();
    for (auto& w : workers_) w.join();
    lockDb_.reset();  // the last user of the lock's connection: the lock goes with it
  }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    while (!stopping_) {
      lock.unlock();
      round();
      lock.lock();
      // Counted from the planned time, not from the end of the round. At 60 s, a round of 5 s
      // leaves the next at 60, while one of 90 s is followed at once and the one after comes due
      // at 150.
      next += settings_.Interval;
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;  // a round that overran: no burst of rounds
      wake_.wait_until(lock, next, [this] { return stopping_; });
    }
  }

  /// Whether this instance holds the lock, taking it when free.
  bool holdsLock() {
    try {
      // MySQL ties a named lock to its connection, so each round must ask over the same one.
      // Checking first avoids taking the lock a second time; when the connection is lost the
      // server frees it, and the query tries to take it anew.
      const auto rs = lockDb_->Query(kLockSql);
      std::int64_t held = 0;
      if (!rs.Rows.empty()) model::FromSql(rs.Rows[0][0], held, "lock");
      return held == 1;
    } catch (const std::exception& e) {
      global::Log->Error(std::string("状态采样锁检查失败: ") + e.what());
      return false;
    }
  }

  void round() {
    const bool held = holdsLock();
    if (held != holding_) {
      global::Log->Info(held ? "状态采样: 本实例开始采样" : "状态采样: 本实例停止采样");
      holding_ = held;
      // Makes a new holder sweep in its first round.
      if (held) lastSweep_.reset();
    }
    if (!held) {
      std::lock_guard lock(mu_);
      // Dropped ids must lose their mark as well, or they would not be queued again. Ids already
      // with a worker are not in queue_ and keep theirs until it is done.
      for (const auto id : queue_) inFlight_.erase(id);
      queue_.clear();
      return;
    }
    sweepWhenDue();
    std::vector<std::uint64_t> ids;
    try {
      for (const auto& m : samples_->Machines()) ids.push_back(m.Id);
    } catch (const std::exception& e) {
      global::Log->Error(std::string("状态采样: 读取机器列表失败: ") + e.what());
      return;
    }
    {
      std::lock_guard lock(mu_);
      // A machine still queued or being read from an earlier round is left out, so a slow one
      // neither piles up nor gets read by two workers.
      for (const auto id : ids)
        if (inFlight_.insert(id).second) queue_.push_back(id);
    }
    // The rounds' thread waits on wake_ too, so waking just one thread could miss the workers.
    wake_.notify_all();
  }

  void sweepWhenDue() {
    const auto now = std::chrono::steady_clock::now();
    if (lastSweep_ && now - *lastSweep_ < kSweepEvery) return;
    // Set before trying, so that a failed sweep also waits out kSweepEvery instead of being
    // repeated each round.
    lastSweep_ = now;
    try {
      const auto deleted = samples_->Sweep(std::chrono::system_clock::now(), settings_.Retention);
      global::Log->Info("状态采样: 清理样本 " + std::to_string(deleted) + " 条");
    } catch (const std::exception& e) {
      global::Log->Error(std::string("状态采样: 清理样本失败: ") + e.what());
    }
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue, since a round still going when the destructor cleared it may have
      // filled it again.
      if (stopping_) return;
      const auto id = queue_.front();
      queue_.pop_front();
      lock.unlock();
      sample(id);
      lock.lock();
      inFlight_.erase(id);
    }
  }

  // Asks once per machine and keeps the answer as long as the sampler lives. A failure is caught
  // here because in sample it would mark as unreachable a machine whose load was just read.
  int coresOf(std::uint64_t id, machine::Cli& cli) {
    {
      std::lock_guard lock(mu_);
      if (const auto it = cores_.find(id); it != cores_.end()) return it->second;
    }
    int cores = 0;
    try {
      cores = std::stoi(cli.Run("nproc"));
    } catch (const std::exception&) {
      return 0;  // asked again next time
    }
    std::lock_guard lock(mu_);
    cores_[id] = cores;
    return cores;
  }

  // A failure to connect or read is stored too, as a sample with Reachable false, while a failed
  // insert is logged and that sample lost. Either is caught here, as an exception leaving a worker
  // would end the process.
  void sample(std::uint64_t id) {
    entity::MachineSample s;
    s.MachineId = id;
    s.Time = nowMs();
    try {
      const auto cli = machines_->Connect(id);
      const auto top = cli->GetTop();
      s.Reachable = true;
      s.CpuUs = top.CpuUs;
      s.CpuSy = top.CpuSy;
      s.CpuId = top.CpuId;
      s.CpuWa = top.CpuWa;
      s.MemTotal = top.TotalMem;
      s.MemUsed = top.UsedMem;
      s.MemAvail = top.AvailMem;
      s.SwapTotal = top.TotalSwap;
      s.SwapUsed = top.UsedSwap;
      s.Load1 = top.OneMinLoadavg;
      s.Load5 = top.FiveMinLoadavg;
      s.Load15 = top.FifteenMinLoadavg;
      s.Tasks = top.TotalTask;
      s.Users = top.NowUsers;
      s.Uptime = top.Up;
      s.Cores = coresOf(id, *cli);
    } catch (const std::exception& e) {
      s.Reachable = false;
      s.Error = errorText(e.what());
    }
    try {
      samples_->Insert(s);
    } catch (const std::exception& e) {
      global::Log->Error("状态采样: 保存样本失败 id: " + std::to_string(id) + ": " + e.what());
    }
  }

  const SamplerSettings settings_;
  std::shared_ptr<model::Db> lockDb_;
  const std::shared_ptr<IMachine> machines_;
  const std::shared_ptr<repository::MachineSample> samples_;
  bool holding_ = false;                                          // the rounds' thread only
  std::optional<std::chrono::steady_clock::time_point> lastSweep_;  // the rounds' thread only
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;                          // under mu_
  std::deque<std::uint64_t> queue_;                // under mu_: to be read
  std::set<std::uint64_t> inFlight_;               // under mu_: queued or being read
  std::unordered_map<std::uint64_t, int> cores_;   // under mu_
  std::vector<std::thread> workers_;
  std::thread rounds_;
};

}  // namespace

std::unique_ptr<StatusSampler> StatusSampler::Start(SamplerSettings settings, std::shared_ptr<model::Db> lockDb,
                                                    std::shared_ptr<IMachine> machines,
                                                    std::shared_ptr<repository::MachineSample> samples) {
  return std::make_unique<sampler>(settings, std::move(lockDb), std::move(machines), std::move(samples));
}

std::unique_ptr<StatusSampler> StartConfiguredSampler(std::shared_ptr<IMachine> machines,
                                                      std::shared_ptr<repository::MachineSample> samples) {
  const auto& server = *global::Config->Server;
  if (server.StatusSampleInterval <= 0 || !global::Config->Mysql) return nullptr;
  auto options = model::DbOptions::FromConfig(*global::Config->Mysql);
  // The lock lives on one connection, so the pool is held to that one: a second could ask and be
  // told that another holds the lock.
  options.MaxOpen = 1;
  options.MaxIdle = 1;
  SamplerSettings settings;
  settings.Interval = std::chrono::seconds(server.StatusSampleInterval);
  // Zero or less keeps the default of SamplerSettings, here and for the retention.
  if (server.StatusSampleParallel > 0) settings.Parallel = static_cast<std::size_t>(server.StatusSampleParallel);
  if (server.StatusRetentionDays > 0) settings.Retention = std::chrono::hours(24 * server.StatusRetentionDays);
  return StatusSampler::Start(settings, model::Db::Open(std::move(options)), std::move(machines), std::move(samples));
}

}  // namespace application
