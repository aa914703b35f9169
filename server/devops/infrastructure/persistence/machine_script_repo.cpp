/*
 * Stores machine scripts by handing each call to the generic model operations, which take the
 * entity type, so no SQL is written here. The class stays private to this file, and callers reach
 * it through the factory as the repository interface.
 */
#include "server/devops/infrastructure/persistence/machine_script_repo.hpp"

#include "base/biz/must_write.hpp"
#include "base/model/operations.hpp"

namespace persistence {

std::shared_ptr<repository::MachineScript> MachineScriptDao;

namespace {

class machineScriptRepo final : public repository::MachineScript {
 public:
  void Create(entity::MachineScript& script) override { model::Insert(script); }

  void Delete(std::uint64_t id) override {
    // The id travels as its own argument; the empty entity only supplies the type. MustWrite gets
    // the failure message together with the write.
    application::MustWrite("删除失败", [&] { model::DeleteById(entity::MachineScript{}, id); });
  }

  std::optional<entity::MachineScript> GetById(std::uint64_t id, const model::Columns& cols) override {
    return model::FindById<entity::MachineScript>(id, cols);
  }

  // Nothing is returned and the condition is not const, so a result can reach the caller only
  // through that same object.
  void GetMachineScript(entity::MachineScript& condition, const model::Columns& cols) override {
    model::GetBy(condition, cols);
  }

  model::PageResult GetPageList(const entity::MachineScript& condition, const model::PageParam& pageParam,
                                std::vector<vo::MachineScriptVO>& toEntity, const model::OrderBy& orderBy) override {
    return model::GetPage(pageParam, condition, toEntity, orderBy);
  }

  void UpdateById(const entity::MachineScript& script) override { model::UpdateById(script); }
};

}  // namespace

std::shared_ptr<repository::MachineScript> NewMachineScriptRepo() { return std::make_shared<machineScriptRepo>(); }

}  // namespace persistence
