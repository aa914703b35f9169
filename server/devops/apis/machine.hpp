#pragma once
// The machine routes: list, save, status.
#include <memory>

namespace application { class IMachine; }
namespace ctx { class ReqCtx; }

namespace apis {

class Machine {
 public:
  explicit Machine(std::shared_ptr<application::IMachine> machineApp) : MachineApp(std::move(machineApp)) {}

  /// A page of machines (query pageNum, pageSize), newest first, without passwords.
  void Machines(ctx::ReqCtx& rc);
  /// Saves the MachineForm of the body; no data.
  void SaveMachine(ctx::ReqCtx& rc);
  /// The machine's current top reading.
  void Top(ctx::ReqCtx& rc);
  /// Removes the path machine with its file entries and scripts; no data.
  void DeleteMachine(ctx::ReqCtx& rc);

  std::shared_ptr<application::IMachine> MachineApp;
};

}  // namespace apis
