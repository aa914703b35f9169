#pragma once
// Reading and writing registered machines.
#include "base/model/operations.hpp"
#include "base/model/result.hpp"
#include "server/devops/apis/vo/machine.hpp"
#include "server/devops/domain/entity/machine.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace repository {

class Machine {
 public:
  virtual ~Machine() = default;

  /// Inserts the machine and writes its new id back. Throws model::DbError.
  virtual void Create(entity::Machine& machine) = 0;
  /// The machine with the id (only cols when given); nothing when there is
  /// none. Throws model::DbError when the read fails.
  virtual std::optional<entity::Machine> GetById(std::uint64_t id, const model::Columns& cols = {}) = 0;
  /// The first machine matching the condition record, written into it.
  /// Throws model::NotFoundError when none matches, model::DbError.
  virtual void GetMachine(entity::Machine& condition, const model::Columns& cols = {}) = 0;
  virtual model::PageJson GetMachineList(const entity::Machine& condition, const model::PageParam& pageParam,
                                           const model::OrderBy& orderBy = {}) = 0;
  /// Writes the non-empty fields to the row with the machine's id. Throws
  /// model::DbError.
  virtual void UpdateById(const entity::Machine& machine) = 0;
  /// Writes the stored secrets (password, private key and its passphrase)
  /// of the machine's row exactly as given, empty ones included. Throws
  /// model::DbError.
  virtual void SetSecrets(const entity::Machine& machine) = 0;
  /// Deletes the machine's row together with its file entries and scripts
  /// (t_machine_file, t_machine_script; scripts shared by all machines stay),
  /// in one statement. Throws model::DbError.
  virtual void Delete(std::uint64_t id) = 0;
};

}  // namespace repository
