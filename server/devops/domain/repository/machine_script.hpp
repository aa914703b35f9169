#pragma once
// Reading and writing stored scripts.
#include "base/model/operations.hpp"
#include "base/model/result.hpp"
#include "server/devops/apis/vo/machine_script.hpp"
#include "server/devops/domain/entity/machine_script.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace repository {

class MachineScript {
 public:
  virtual ~MachineScript() = default;

  /// Inserts the script and writes its new id back. Throws model::DbError.
  virtual void Create(entity::MachineScript& script) = 0;
  /// Deletes the script with the id; raises the business error "删除失败"
  /// when the delete fails (the cause is logged).
  virtual void Delete(std::uint64_t id) = 0;
  /// The script with the id (only cols when given); nothing when there is
  /// none. Throws model::DbError when the read fails.
  virtual std::optional<entity::MachineScript> GetById(std::uint64_t id, const model::Columns& cols = {}) = 0;
  /// The first script matching the condition record, written into it.
  /// Throws model::NotFoundError when none matches, model::DbError.
  virtual void GetMachineScript(entity::MachineScript& condition, const model::Columns& cols = {}) = 0;
  virtual model::PageResult GetPageList(const entity::MachineScript& condition, const model::PageParam& pageParam,
                                        std::vector<vo::MachineScriptVO>& toEntity,
                                        const model::OrderBy& orderBy = {}) = 0;
  /// Writes the non-empty fields to the row with the script's id. Throws
  /// model::DbError.
  virtual void UpdateById(const entity::MachineScript& script) = 0;
};

}  // namespace repository
