#pragma once
// Runs of a stored script on many machines at once: the run and its targets
// are rows (t_script_run, t_script_run_target); while it goes on, the run
// lives in this instance, which runs at most Parallel targets at a time, each
// over its machine's shared connection, keeps the end of each target's output
// for watchers and can cancel it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/model/model.hpp"

namespace repository {
class ScriptRun;
}

namespace application {

class IMachine;

struct ScriptRunLimits {
  std::size_t OutputLimit = 0;          // most output one target may give (0: no limit)
  std::chrono::seconds RunTimeout{3600};  // longest a target may run
  std::size_t KeepBytes = 1u << 20;     // output kept per target
  int MaxParallel = 50;                 // most targets of a run at a time
  int RetentionDays = 30;               // runs older than this are deleted
  std::string Instance;                 // this console instance's name
};

/// What was asked for; the script's text is already filled with Params.
struct ScriptRunRequest {
  std::uint64_t ScriptId = 0;
  std::string ScriptName;
  std::string Command;
  std::string ParamsJson;
  std::vector<std::uint64_t> MachineIds;
  int Parallel = 10;
  std::chrono::seconds Timeout{0};  // 0: the limit
};

/// Output of one target from an offset on.
struct TargetOutput {
  std::uint64_t Total = 0;  // bytes of output so far
  std::uint64_t From = 0;   // offset of Data (later than asked when that part is no longer kept)
  std::string Data;
  std::string State;
};

/// One target as a watcher sees it.
struct TargetProgress {
  std::uint64_t Id = 0;
  std::uint64_t MachineId = 0;
  std::string State;
  std::uint64_t Total = 0;  // bytes of output so far
  std::uint64_t From = 0;   // offset of Data
  std::string Data;
};

class ScriptRuns {
 public:
  struct Run;
  ScriptRuns(std::shared_ptr<repository::ScriptRun> repo, std::shared_ptr<IMachine> machines, ScriptRunLimits limits);
  /// EndAll.
  ~ScriptRuns();

  /// Records the run and its targets, starts it and returns its id at once.
  /// Raises "该机器不存在" when a machine id names no machine.
  std::uint64_t Start(const ScriptRunRequest& request, const model::LoginAccount& account);
  /// Cancels a run of this instance: running targets are killed, waiting ones
  /// never start. Raises "该执行不存在" for an unknown id, "该执行已结束"
  /// for a run that ended, and names the instance for a run of another one.
  void Cancel(std::uint64_t runId);
  /// The run while it lives in this instance (also after it ended, for as
  /// long as the handle is held), for watching; null otherwise.
  std::shared_ptr<Run> Watch(std::uint64_t runId) { return live(runId); }
  /// Each target of run in order, with its output from offsets[i] on (at
  /// most maxBytes of it); state is the run's: "running" until it has ended
  /// (the progress is then final), then "done" or "cancelled". Never waits
  /// for more than a lock.
  std::vector<TargetProgress> Progress(Run& run, const std::vector<std::uint64_t>& offsets, std::size_t maxBytes,
                                       std::string& state);
  /// Output of the target from offset on (what is still kept of it).
  TargetOutput Output(std::uint64_t runId, std::uint64_t targetId, std::uint64_t offset);
  /// Closes the runs this instance left running when it ended, deletes runs
  /// past the retention. Called at start-up; the retention is applied again
  /// by the first run started a day or more after the last time.
  void Recover();
  /// Cancels every run of this instance and waits until they have ended
  /// (their rows written): at shutdown, while the database is still open.
  void EndAll();

  const ScriptRunLimits& Limits() const { return limits_; }
  /// The rows of runs, for reading them.
  repository::ScriptRun& Repo() { return *repo_; }

 private:
  struct Target;
  void execute(std::shared_ptr<Run> run);
  void runTarget(Run& run, Target& target);
  std::shared_ptr<Run> live(std::uint64_t runId);
  void sweepIfDue();

  std::shared_ptr<repository::ScriptRun> repo_;
  std::shared_ptr<IMachine> machines_;
  const ScriptRunLimits limits_;
  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Run>> live_;  // under mu_
  std::condition_variable idle_;
  std::chrono::steady_clock::time_point nextSweep_{};  // under mu_
};

/// The process-wide instance, created at start-up.
extern std::shared_ptr<ScriptRuns> Runs;

}  // namespace application
