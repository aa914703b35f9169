/*
 * Runs one command on many machines with a few worker threads per run, keeping the progress both
 * in memory and in rows. Start writes the rows, enters the run in live_ and hands it to execute on
 * a thread of its own, whose workers pass the targets in turn to runTarget. Cancel, Output and
 * Progress meet the workers at the mutexes. Where two are held, Run::Mu is taken before
 * Target::Mu; mu_ guards live_ and is held together with neither.
 */
#include "server/devops/application/script_runs.hpp"

#include "base/biz/assert.hpp"
#include "base/global/global.hpp"
#include "base/logger/logger.hpp"
#include "server/devops/application/machine_app.hpp"
#include "server/devops/domain/repository/script_run.hpp"
#include "server/devops/infrastructure/machine/machine.hpp"
#include "server/devops/infrastructure/machine/output_tail.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <thread>

namespace application {

std::shared_ptr<ScriptRuns> Runs;

struct ScriptRuns::Target {
  Target(std::uint64_t id, std::uint64_t machineId, std::string name, std::size_t keep)
      : Id(id), MachineId(machineId), Name(std::move(name)), Tail(keep) {}
  const std::uint64_t Id;
  const std::uint64_t MachineId;
  const std::string Name;
  std::mutex Mu;
  machine::OutputTail Tail;       // under Mu
  std::string State = "waiting";  // under Mu
  std::function<void()> Stop;     // under Mu: kills the running command
};

// Start fills Id, Request, TimeLimit and the list of Targets before the run's thread exists, and
// they stay unchanged after that, so they are read without Mu.
struct ScriptRuns::Run {
  std::uint64_t Id = 0;
  ScriptRunRequest Request;
  std::chrono::seconds TimeLimit{0};
  std::vector<std::unique_ptr<Target>> Targets;
  std::mutex Mu;
  std::size_t Next = 0;    // under Mu: the next target to start
  bool Cancelled = false;  // under Mu
  bool Ended = false;      // under Mu: every target ended, the rows written
};

ScriptRuns::ScriptRuns(std::shared_ptr<repository::ScriptRun> repo, std::shared_ptr<IMachine> machines,
                       ScriptRunLimits limits)
    : repo_(std::move(repo)), machines_(std::move(machines)), limits_(std::move(limits)) {}

ScriptRuns::~ScriptRuns() { EndAll(); }

void ScriptRuns::EndAll() {
  std::vector<std::uint64_t> ids;
  {
    // The ids are copied out because Cancel takes mu_ itself. A run entered after this copy is not
    // cancelled, but the wait below covers it too.
    std::lock_guard lock(mu_);
    for (const auto& [id, run] : live_) ids.push_back(id);
  }
  for (auto id : ids) {
    try {
      Cancel(id);
    } catch (const std::exception&) {
      // It ended meanwhile.
    }
  }
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return live_.empty(); });
}

std::uint64_t ScriptRuns::Start(const ScriptRunRequest& request, const model::LoginAccount& account) {
  sweepIfDue();
  auto run = std::make_shared<Run>();
  run->Request = request;
  // With a limit of 3600 s, a Timeout of 60 gives 60, while 7200 and 0 both give 3600.
  run->TimeLimit = request.Timeout.count() > 0 ? std::min(request.Timeout, limits_.RunTimeout) : limits_.RunTimeout;
  // std::clamp needs a lower bound not above the upper one, hence the max. With MaxParallel 50, 80
  // becomes 50 and 0 becomes 1.
  run->Request.Parallel = std::clamp(request.Parallel, 1, std::max(1, limits_.MaxParallel));
  std::vector<std::pair<std::uint64_t, std::string>> machines;
  // All machines are looked up before the run's row is written, so an unknown id leaves no run
  // behind. An id given twice makes two targets.
  for (auto id : request.MachineIds) {
    const auto m = machines_->GetById(id, {"Name"});
    biz::IsTrue(m.has_value(), "该机器不存在");
    machines.emplace_back(id, m->Name);
  }
  entity::ScriptRun row;
  row.ScriptId = request.ScriptId;
  row.ScriptName = request.ScriptName;
  row.Params = request.ParamsJson;
  row.Parallel = run->Request.Parallel;
  row.TimeoutSeconds = static_cast<int>(run->TimeLimit.count());
  row.Targets = static_cast<int>(machines.size());
  row.State = "running";
  row.Instance = limits_.Instance;
  row.SetBaseInfo(&account);
  repo_->Create(row);
  run->Id = row.Id;
  try {
    for (const auto& [id, name] : machines) {
      entity::ScriptRunTarget t;
      t.RunId = row.Id;
      t.MachineId = id;
      t.MachineName = name;
      t.State = "waiting";
      t.SetBaseInfo(&account);
      repo_->CreateTarget(t);
      run->Targets.push_back(std::make_unique<Target>(t.Id, id, name, limits_.KeepBytes));
    }
  } catch (const std::exception&) {
    // The run never starts: its row does not stay "running".
    repo_->RunEnded(row.Id, "lost");
    throw;
  }
  {
    std::lock_guard lock(mu_);
    // Entered before the thread starts: execute erases the entry at its end, and one added after
    // that would stay and leave EndAll waiting.
    live_[run->Id] = run;
  }
  std::thread([this, run] { execute(run); }).detach();
  return run->Id;
}

// Takes the shared_ptr by value so that the run outlives its entry in live_. The workers borrow it
// by reference, which holds because they are joined here.
void ScriptRuns::execute(std::shared_ptr<Run> run) {
  const auto workers = std::min<std::size_t>(static_cast<std::size_t>(run->Request.Parallel), run->Targets.size());
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    threads.emplace_back([this, &run] {
      for (;;) {
        Target* next = nullptr;
        {
          std::lock_guard lock(run->Mu);
          if (run->Next == run->Targets.size()) return;
          next = run->Targets[run->Next++].get();
        }
        runTarget(*run, *next);
      }
    });
  }
  for (auto& t : threads) t.join();
  bool cancelled = false;
  {
    std::lock_guard lock(run->Mu);
    cancelled = run->Cancelled;
  }
  try {
    // A failure is just logged, as the entry in live_ must still go or EndAll would not return.
    // The row is written first so that whoever misses the run in live_ finds its end recorded.
    repo_->RunEnded(run->Id, cancelled ? "cancelled" : "done");
  } catch (const std::exception& e) {
    global::Log->Error(fmt::format("recording the end of script run {} failed: {}", run->Id, e.what()));
  }
  {
    std::lock_guard lock(run->Mu);
    run->Ended = true;
  }
  {
    std::lock_guard lock(mu_);
    live_.erase(run->Id);
  }
  idle_.notify_all();
}

// A std::exception on the way becomes the row's state and error, since one escaping a worker
// thread would end the process.
void ScriptRuns::runTarget(Run& run, Target& target) {
  entity::ScriptRunTarget row;
  row.Id = target.Id;
  {
    std::lock_guard runLock(run.Mu);
    std::lock_guard lock(target.Mu);
    target.State = run.Cancelled ? "cancelled" : "running";
  }
  std::exception_ptr err;
  try {
    // State is written by this worker alone once the run has started, so it is read here without
    // the lock. The throw sends a cancelled target through the same handler that fills its row.
    if (target.State == "cancelled") throw machine::SshError("the run was cancelled before this machine's turn");
    repo_->TargetStarted(target.Id);
    const auto cli = machines_->GetCli(target.MachineId);
    machine::RunOptions opts;
    opts.MaxOutput = limits_.OutputLimit;
    opts.TimeLimit = run.TimeLimit;
    opts.Watch = [&run, &target](std::function<void()> stop) {
      std::lock_guard runLock(run.Mu);
      std::lock_guard lock(target.Mu);
      // A cancel may fall between the check above and this call. Both sides hold run.Mu, so either
      // Cancel finds Stop set or this sees Cancelled and stops the command itself. stop runs under
      // both mutexes, so it must not take them or wait for a callback that does.
      if (run.Cancelled) stop();
      target.Stop = std::move(stop);
      // A shared_ptr made from nullptr with a deleter still calls it when the last copy goes. That
      // clears Stop, so a later Cancel does not reach for a command that is over.
      return std::shared_ptr<void>(nullptr, [&target](void*) {
        std::lock_guard released(target.Mu);
        target.Stop = nullptr;
      });
    };
    opts.Output = [&target](std::string_view data) {
      std::lock_guard lock(target.Mu);
      target.Tail.Append(data);
    };
    cli->Run(run.Request.Command, opts);
    row.State = "ok";
    row.ExitStatus = 0;
  } catch (const std::exception& e) {
    err = std::current_exception();
    row.Error = e.what();
    bool cancelled = false;
    {
      std::lock_guard lock(run.Mu);
      cancelled = run.Cancelled;
    }
    if (const auto* failed = dynamic_cast<const machine::CommandFailed*>(&e)) {
      row.State = "failed";
      row.ExitStatus = failed->Status();
    } else if (dynamic_cast<const machine::RunTimedOut*>(&e)) {
      row.State = "timedout";
    } else {
      row.State = cancelled ? "cancelled" : "failed";
    }
  }
  if (row.Error.size() > 4000) row.Error.resize(4000);
  {
    // State and output change under the lock that Progress reads both under, so a watcher who sees
    // the final state gets the final Total with it.
    std::lock_guard lock(target.Mu);
    target.State = row.State;
    row.Output = target.Tail.Text();
    row.OutputBytes = target.Tail.Total();
  }
  try {
    repo_->TargetEnded(row);
  } catch (const std::exception& e) {
    global::Log->Error(fmt::format("recording script run {} on machine {} failed: {}", run.Id, target.MachineId,
                                   e.what()));
  }
}

std::shared_ptr<ScriptRuns::Run> ScriptRuns::live(std::uint64_t runId) {
  std::lock_guard lock(mu_);
  const auto it = live_.find(runId);
  return it == live_.end() ? nullptr : it->second;
}

void ScriptRuns::Cancel(std::uint64_t runId) {
  const auto run = live(runId);
  if (!run) {
    const auto row = repo_->GetRun(runId);
    biz::IsTrue(row.has_value(), "该执行不存在");
    biz::IsTrue(row->State != "running" || row->Instance == limits_.Instance,
                "该执行由实例 " + row->Instance + " 运行，请在该实例上操作");
    // Always raises, so run is not null below. A "running" row of this instance that is missing
    // from live_ gets this answer too.
    biz::IsTrue(false, "该执行已结束");
  }
  std::lock_guard runLock(run->Mu);
  run->Cancelled = true;
  for (const auto& t : run->Targets) {
    std::lock_guard lock(t->Mu);
    // Stop is empty for a target that is waiting or over; a waiting one sees Cancelled when its
    // turn comes.
    if (t->Stop) t->Stop();
  }
}

TargetOutput ScriptRuns::Output(std::uint64_t runId, std::uint64_t targetId, std::uint64_t offset) {
  TargetOutput out;
  if (const auto run = live(runId)) {
    const auto it = std::find_if(run->Targets.begin(), run->Targets.end(),
                                 [targetId](const auto& t) { return t->Id == targetId; });
    biz::IsTrue(it != run->Targets.end(), "该执行不存在");
    std::lock_guard lock((*it)->Mu);
    std::tie(out.From, out.Data) = (*it)->Tail.Since(offset, std::string::npos);
    out.Total = (*it)->Tail.Total();
    out.State = (*it)->State;
    return out;
  }
  const auto row = repo_->GetRun(runId);
  biz::IsTrue(row.has_value(), "该执行不存在");
  biz::IsTrue(row->State != "running" || row->Instance == limits_.Instance,
              "该执行由实例 " + row->Instance + " 运行，请在该实例上查看");
  auto target = repo_->GetTarget(targetId);
  biz::IsTrue(target.has_value() && target->RunId == runId, "该执行不存在");
  out.Total = target->OutputBytes;
  out.State = target->State;
  // The row keeps the last bytes of the output.
  std::string kept = std::move(target->Output);
  // With Total 5000 and 1000 bytes kept, From is 4000. Offset 4500 then skips 500 and returns the
  // last 500, offset 100 returns all 1000 from 4000, and offset 9000 returns nothing with From
  // 5000. The min keeps the unsigned subtraction from wrapping.
  out.From = out.Total - std::min<std::uint64_t>(out.Total, kept.size());
  if (offset > out.From) {
    const auto skip = std::min<std::uint64_t>(offset - out.From, kept.size());
    kept.erase(0, skip);
    out.From += skip;
  }
  out.Data = std::move(kept);
  return out;
}

std::vector<TargetProgress> ScriptRuns::Progress(Run& run, const std::vector<std::uint64_t>& offsets,
                                                 std::size_t maxBytes, std::string& state) {
  {
    // The run's state is read before the targets. Read after them, it could say "done" over a
    // snapshot taken while output was still coming, and a watcher stopping there would miss the
    // end.
    std::lock_guard lock(run.Mu);
    state = !run.Ended ? "running" : run.Cancelled ? "cancelled" : "done";
  }
  std::vector<TargetProgress> out;
  out.reserve(run.Targets.size());
  for (std::size_t i = 0; i < run.Targets.size(); ++i) {
    auto& t = *run.Targets[i];
    TargetProgress p;
    p.Id = t.Id;
    p.MachineId = t.MachineId;
    std::lock_guard lock(t.Mu);
    p.State = t.State;
    p.Total = t.Tail.Total();
    std::tie(p.From, p.Data) = t.Tail.Since(i < offsets.size() ? offsets[i] : 0, maxBytes);
    out.push_back(std::move(p));
  }
  return out;
}

void ScriptRuns::Recover() {
  repo_->CloseLost(limits_.Instance);
  sweepIfDue();
}

void ScriptRuns::sweepIfDue() {
  if (limits_.RetentionDays <= 0) return;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now < nextSweep_) return;
    // Moved on under the lock and before the deletion, so that just one of several simultaneous
    // starts sweeps. The deletion runs without mu_ and does not hold up live.
    nextSweep_ = now + std::chrono::hours(24);
  }
  repo_->DeleteOlderThan(limits_.RetentionDays);
}

}  // namespace application
