/*
 * Manages stored scripts by passing reads, lists and deletes straight to the script repository.
 * Save is the one operation with a rule of its own: it consults the machine repository first and
 * then chooses between update and insert.
 */
#include "server/devops/application/machine_script_app.hpp"

#include "base/biz/assert.hpp"
#include "server/devops/domain/repository/machine.hpp"
#include "server/devops/domain/repository/machine_script.hpp"

namespace application {

// Null until start-up code assigns it; NewMachineScriptApp only returns a service and does not set
// this.
std::shared_ptr<IMachineScript> MachineScript;

namespace {

class machineScriptApp final : public IMachineScript {
 public:
  machineScriptApp(std::shared_ptr<repository::MachineScript> scripts, std::shared_ptr<repository::Machine> machines)
      : machineScriptRepo(std::move(scripts)), machineRepo(std::move(machines)) {}

  model::PageResult GetPageList(const entity::MachineScript& condition, const model::PageParam& pageParam,
                                std::vector<vo::MachineScriptVO>& toEntity, const model::OrderBy& orderBy) override {
    return machineScriptRepo->GetPageList(condition, pageParam, toEntity, orderBy);
  }

  void GetMachineScript(entity::MachineScript& condition, const model::Columns& cols) override {
    machineScriptRepo->GetMachineScript(condition, cols);
  }

  std::optional<entity::MachineScript> GetById(std::uint64_t id, const model::Columns& cols) override {
    return machineScriptRepo->GetById(id, cols);
  }

  void Save(entity::MachineScript& script) override {
    // The MachineId passed in decides, on updates as well as inserts; the stored row is not read.
    // A common script belongs to no single machine, so the lookup is skipped for it.
    if (script.MachineId != entity::kCommonScriptMachineId) {
      // Only the name is requested because just the row's existence matters. A failed check
      // raises, so nothing is written.
      biz::IsTrue(machineRepo->GetById(script.MachineId, {"Name"}).has_value(), "该机器不存在");
    }
    // Id 0 marks a script not stored yet: Id 7 updates row 7, Id 0 inserts a new row.
    if (script.Id != 0) {
      machineScriptRepo->UpdateById(script);
    } else {
      machineScriptRepo->Create(script);
    }
  }

  void Delete(std::uint64_t id) override { machineScriptRepo->Delete(id); }

 private:
  std::shared_ptr<repository::MachineScript> machineScriptRepo;
  std::shared_ptr<repository::Machine> machineRepo;
};

}  // namespace

std::shared_ptr<IMachineScript> NewMachineScriptApp(std::shared_ptr<repository::MachineScript> machineScriptRepo,
                                                    std::shared_ptr<repository::Machine> machineRepo) {
  return std::make_shared<machineScriptApp>(std::move(machineScriptRepo), std::move(machineRepo));
}

}  // namespace application
