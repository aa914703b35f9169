#include "server/devops/infrastructure/persistence/machine_repo.hpp"

#include "base/model/operations.hpp"

namespace persistence {

std::shared_ptr<repository::Machine> MachineDao;

namespace {

class machineRepo final : public repository::Machine {
 public:
  void Create(entity::Machine& machine) override { model::Insert(machine); }

  std::optional<entity::Machine> GetById(std::uint64_t id, const model::Columns& cols) override {
    return model::FindById<entity::Machine>(id, cols);
  }

  void GetMachine(entity::Machine& condition, const model::Columns& cols) override { model::GetBy(condition, cols); }

  model::PageResult GetMachineList(const entity::Machine& condition, const model::PageParam& pageParam,
                                   std::vector<vo::MachineVO>& toEntity, const model::OrderBy& orderBy) override {
    return model::GetPage(pageParam, condition, toEntity, orderBy);
  }

  void UpdateById(const entity::Machine& machine) override { model::UpdateById(machine); }
};

}  // namespace

std::shared_ptr<repository::Machine> NewMachineRepo() { return std::make_shared<machineRepo>(); }

}  // namespace persistence
