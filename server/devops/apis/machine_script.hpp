#pragma once
// The stored-script routes of machines: list, save, delete, run.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace application {
class IMachine;
class IMachineScript;
}  // namespace application
namespace ctx { class ReqCtx; }
namespace httpx { class HttpCtx; }

namespace apis {

/// The run parameters of a request: each query key "params[NAME]" with a
/// non-empty NAME gives NAME its first value; other keys are ignored.
std::map<std::string, std::string> ScriptParams(const httpx::HttpCtx& g);

class MachineScript {
 public:
  /// outputLimit: most bytes of output one run may give (0: no limit);
  /// runTimeout: longest a run may last.
  MachineScript(std::shared_ptr<application::IMachineScript> machineScriptApp,
                std::shared_ptr<application::IMachine> machineApp, std::size_t outputLimit,
                std::chrono::seconds runTimeout)
      : MachineScriptApp(std::move(machineScriptApp)),
        MachineApp(std::move(machineApp)),
        OutputLimit(outputLimit),
        RunTimeout(runTimeout) {}

  /// A page of the scripts of the route's machine (query pageNum, pageSize),
  /// newest first; the shared scripts are those of machine 9999999.
  void MachineScripts(ctx::ReqCtx& rc);
  /// Saves the MachineScriptForm of the body (its machineId, not the route's);
  /// no data.
  void SaveMachineScript(ctx::ReqCtx& rc);
  /// Deletes the script scriptId, whichever machine the route names; no data.
  void DeleteMachineScript(ctx::ReqCtx& rc);
  /// Runs the script scriptId on the route's machine with the run parameters
  /// filled in, for at most RunTimeout (or the query's timeout, seconds, when
  /// shorter); data = its output. A failed run's error carries the data
  /// {"output": the last kFailedOutputBytes of its output, "exitStatus": the
  /// status, or null when it has none}.
  void RunMachineScript(ctx::ReqCtx& rc);

  std::shared_ptr<application::IMachineScript> MachineScriptApp;
  std::shared_ptr<application::IMachine> MachineApp;
  std::size_t OutputLimit;
  std::chrono::seconds RunTimeout;
};

/// Bytes of a failed run's output its answer keeps (the last ones).
inline constexpr std::size_t kFailedOutputBytes = 1u << 20;

/// The time limit a run request asks for: the query's timeout (whole seconds,
/// greater than 0) when below limit, else limit. Raises "timeout错误" for a
/// value that is not such a number.
std::chrono::seconds RunTimeLimit(const httpx::HttpCtx& g, std::chrono::seconds limit);

}  // namespace apis
