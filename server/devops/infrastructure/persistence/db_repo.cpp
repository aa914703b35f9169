#include "server/devops/infrastructure/persistence/db_repo.hpp"

namespace persistence {

std::shared_ptr<repository::Db> DbDao;

model::PageResult dbRepo::GetDbList(const entity::Db& condition, const model::PageParam& page,
                                    std::vector<vo::SelectDataDbVO>& toList, const model::OrderBy& orderBy) const {
  return model::GetPage(page, condition, toList, orderBy);
}

void dbRepo::GetDb(entity::Db& condition, const model::Columns& cols) const { model::GetBy(condition, cols); }

std::optional<entity::Db> dbRepo::GetById(std::uint64_t id, const model::Columns& cols) const {
  return model::FindById<entity::Db>(id, cols);
}

}  // namespace persistence
