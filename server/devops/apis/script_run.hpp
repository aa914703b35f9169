#pragma once
// The routes of script runs on many machines: start, list, read, watch the
// output of, cancel.
#include <memory>

namespace application {
class IMachineScript;
class ScriptRuns;
}  // namespace application
namespace ctx { class ReqCtx; }

namespace apis {

class ScriptRun {
 public:
  ScriptRun(std::shared_ptr<application::IMachineScript> scripts, std::shared_ptr<application::ScriptRuns> runs)
      : Scripts(std::move(scripts)), Runs(std::move(runs)) {}

  /// Starts the ScriptRunForm of the body; data = the run's id. A shared
  /// script runs on any machines, a machine's script only on that machine.
  void StartScriptRun(ctx::ReqCtx& rc);
  /// A page of runs, newest first.
  void ScriptRuns(ctx::ReqCtx& rc);
  /// data = {"run": the run, "targets": its targets without their output}.
  void GetScriptRun(ctx::ReqCtx& rc);
  /// The output of one target from the query's offset (bytes, default 0):
  /// data = {"total", "from", "data", "state"}.
  void ScriptRunOutput(ctx::ReqCtx& rc);
  void CancelScriptRun(ctx::ReqCtx& rc);

  std::shared_ptr<application::IMachineScript> Scripts;
  std::shared_ptr<application::ScriptRuns> Runs;
};

/// Most machines one run may name.
inline constexpr std::size_t kMaxRunTargets = 1000;

}  // namespace apis
