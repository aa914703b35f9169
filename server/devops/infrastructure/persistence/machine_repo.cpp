/*
 * Stores machines through the model helpers, with two hand-written statements beside them: one
 * writes just the three secret columns, the other deletes a machine together with its file entries
 * and scripts. Both of these check the global connection first and throw DbError when there is
 * none.
 */
#include "server/devops/infrastructure/persistence/machine_repo.hpp"

#include "base/global/global.hpp"
#include "base/model/operations.hpp"

#include <string_view>

namespace persistence {

std::shared_ptr<repository::Machine> MachineDao;

namespace {

// One statement, so that a machine never loses only part of what it holds.
constexpr std::string_view kDeleteMachineSql =
    "DELETE m, f, s FROM t_machine m LEFT JOIN t_machine_file f ON f.machine_id = m.id LEFT JOIN t_machine_script s "
    "ON s.machine_id = m.id WHERE m.id = ?";

// Touches no column but the secrets, so a concurrent change to the rest of the machine's row is
// not overwritten.
constexpr std::string_view kSetSecretsSql =
    "UPDATE t_machine SET password = ?, private_key = ?, passphrase = ? WHERE id = ?";

class machineRepo final : public repository::Machine {
 public:
  void Create(entity::Machine& machine) override { model::Insert(machine); }

  std::optional<entity::Machine> GetById(std::uint64_t id, const model::Columns& cols) override {
    return model::FindById<entity::Machine>(id, cols);
  }

  void GetMachine(entity::Machine& condition, const model::Columns& cols) override { model::GetBy(condition, cols); }

  model::PageJson GetMachineList(const entity::Machine& condition, const model::PageParam& pageParam,
                                   const model::OrderBy& orderBy) override {
    return model::WritePage<entity::Machine, vo::MachineVO>(pageParam, condition, orderBy);
  }

  void UpdateById(const entity::Machine& machine) override { model::UpdateById(machine); }

  // All three secrets are written on each call, so the caller must fill in the ones that stay the
  // same too, besides the Id.
  void SetSecrets(const entity::Machine& machine) override {
    if (!global::Db) throw model::DbError("the database is not open");
    const std::vector<model::SqlValue> params{model::ToSql(machine.Password), model::ToSql(machine.PrivateKey),
                                              model::ToSql(machine.Passphrase), model::ToSql(machine.Id)};
    global::Db->Exec(kSetSecretsSql, params);
  }

  // The joins multiply rows, so 2 files and 3 scripts give 6 combinations, yet each matched row is
  // deleted once. The machine's samples stay behind until machineSampleRepo::Sweep removes them.
  void Delete(std::uint64_t id) override {
    if (!global::Db) throw model::DbError("the database is not open");
    const std::vector<model::SqlValue> params{model::ToSql(id)};
    global::Db->Exec(kDeleteMachineSql, params);
  }
};

}  // namespace

std::shared_ptr<repository::Machine> NewMachineRepo() { return std::make_shared<machineRepo>(); }

}  // namespace persistence
