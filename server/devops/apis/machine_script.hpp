#pragma once
// The stored-script routes of machines: list, save, delete, run.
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
  /// outputLimit: most bytes of output one run may give (0: no limit).
  MachineScript(std::shared_ptr<application::IMachineScript> machineScriptApp,
                std::shared_ptr<application::IMachine> machineApp, std::size_t outputLimit)
      : MachineScriptApp(std::move(machineScriptApp)), MachineApp(std::move(machineApp)), OutputLimit(outputLimit) {}

  /// A page of the scripts of the route's machine (query pageNum, pageSize),
  /// newest first; the shared scripts are those of machine 9999999.
  void MachineScripts(ctx::ReqCtx& rc);
  /// Saves the MachineScriptForm of the body (its machineId, not the route's);
  /// no data.
  void SaveMachineScript(ctx::ReqCtx& rc);
  /// Deletes the script scriptId, whichever machine the route names; no data.
  void DeleteMachineScript(ctx::ReqCtx& rc);
  /// Runs the script scriptId on the route's machine with the run parameters
  /// filled in; data = its output.
  void RunMachineScript(ctx::ReqCtx& rc);

  std::shared_ptr<application::IMachineScript> MachineScriptApp;
  std::shared_ptr<application::IMachine> MachineApp;
  std::size_t OutputLimit;
};

}  // namespace apis
