/*
 * Stores the file entries of machines through the model helpers behind an interface whose one
 * implementation is private to this code. The methods differ in how they report failure: deleting
 * turns it into a business error, the lookup by id into an empty result, and the others let the
 * exception through.
 */
#include "server/devops/infrastructure/persistence/machine_file_repo.hpp"

#include "base/biz/assert.hpp"
#include "base/global/global.hpp"
#include "base/logger/logger.hpp"

namespace persistence {

std::shared_ptr<repository::MachineFile> MachineFileDao;

namespace {

class machineFileRepo final : public repository::MachineFile {
 public:
  void Create(entity::MachineFile& entity) override { model::Insert(entity); }

  // Whatever was thrown is handed on with a message for the user; inside the catch block
  // current_exception is not null.
  void Delete(std::uint64_t id) override {
    try {
      model::DeleteById(entity::MachineFile{}, id);
    } catch (...) {
      biz::ErrIsNil(std::current_exception(), "删除失败");
    }
  }

  // An empty result means either no such row or a failed read; only the failed read leaves a log
  // line, so callers cannot tell the two apart.
  std::optional<entity::MachineFile> GetById(std::uint64_t id, const model::Columns& cols) override {
    entity::MachineFile entity;
    try {
      model::GetById(entity, id, cols);
    } catch (const model::NotFoundError&) {
      return std::nullopt;
    } catch (const std::exception& e) {
      global::Log->Error("读取机器文件配置失败 id: " + std::to_string(id) + ": " + e.what());
      return std::nullopt;
    }
    return entity;
  }

  void GetMachineFile(entity::MachineFile& condition, const model::Columns& cols) override {
    model::GetBy(condition, cols);
  }

  model::PageResult GetPageList(const entity::MachineFile& condition, const model::PageParam& pageParam,
                                std::vector<vo::MachineFileVO>& toEntity, const model::OrderBy& orderBy) override {
    return model::GetPage(pageParam, condition, toEntity, orderBy);
  }

  void UpdateById(const entity::MachineFile& entity) override { model::UpdateById(entity); }
};

}  // namespace

std::shared_ptr<repository::MachineFile> NewMachineFileRepo() { return std::make_shared<machineFileRepo>(); }

}  // namespace persistence
