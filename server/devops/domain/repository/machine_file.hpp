#pragma once
// Reading and writing the file entries of machines.
#include "base/model/operations.hpp"
#include "base/model/result.hpp"
#include "server/devops/apis/vo/machine_file.hpp"
#include "server/devops/domain/entity/machine_file.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace repository {

class MachineFile {
 public:
  virtual ~MachineFile() = default;

  /// Inserts the entry and writes its new id back. Throws model::DbError.
  virtual void Create(entity::MachineFile& entity) = 0;
  /// Deletes the entry; raises the business error "删除失败" when the delete fails.
  virtual void Delete(std::uint64_t id) = 0;
  /// The entry with the id (only cols when given); nothing when there is none
  /// or the read fails (a failure is logged).
  virtual std::optional<entity::MachineFile> GetById(std::uint64_t id, const model::Columns& cols = {}) = 0;
  /// The first entry matching the condition record, written into it. Throws
  /// model::NotFoundError when none matches, model::DbError.
  virtual void GetMachineFile(entity::MachineFile& condition, const model::Columns& cols = {}) = 0;
  virtual model::PageResult GetPageList(const entity::MachineFile& condition, const model::PageParam& pageParam,
                                        std::vector<vo::MachineFileVO>& toEntity,
                                        const model::OrderBy& orderBy = {}) = 0;
  /// Writes the non-empty fields to the row with the entry's id. Throws model::DbError.
  virtual void UpdateById(const entity::MachineFile& entity) = 0;
};

}  // namespace repository
