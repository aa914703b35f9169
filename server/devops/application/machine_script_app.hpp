#pragma once
// Stored scripts of machines.
#include "base/model/operations.hpp"
#include "base/model/result.hpp"
#include "server/devops/apis/vo/machine_script.hpp"
#include "server/devops/domain/entity/machine_script.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace repository {
class Machine;
class MachineScript;
}  // namespace repository

namespace application {

class IMachineScript {
 public:
  virtual ~IMachineScript() = default;

  virtual model::PageResult GetPageList(const entity::MachineScript& condition, const model::PageParam& pageParam,
                                        std::vector<vo::MachineScriptVO>& toEntity,
                                        const model::OrderBy& orderBy = {}) = 0;
  /// See repository::MachineScript::GetMachineScript.
  virtual void GetMachineScript(entity::MachineScript& condition, const model::Columns& cols = {}) = 0;
  virtual std::optional<entity::MachineScript> GetById(std::uint64_t id, const model::Columns& cols = {}) = 0;
  /// Saves the script: a script of one machine (any id but
  /// kCommonScriptMachineId) needs that machine, else the business error
  /// "该机器不存在" is raised. With an id the non-empty fields of that row are
  /// updated, without one the script is inserted.
  virtual void Save(entity::MachineScript& script) = 0;
  /// Raises "删除失败" when the delete fails.
  virtual void Delete(std::uint64_t id) = 0;
};

std::shared_ptr<IMachineScript> NewMachineScriptApp(std::shared_ptr<repository::MachineScript> machineScriptRepo,
                                                    std::shared_ptr<repository::Machine> machineRepo);

/// The process-wide stored-script service, created at start-up.
extern std::shared_ptr<IMachineScript> MachineScript;

}  // namespace application
