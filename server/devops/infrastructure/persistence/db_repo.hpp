#pragma once
// The records of the managed databases in t_db.
#include "server/devops/domain/repository/db.hpp"

#include <memory>

namespace persistence {

class dbRepo : public repository::Db {
 public:
  model::PageJson GetDbList(const entity::Db& condition, const model::PageParam& page,
                              const model::OrderBy& orderBy) const override;
  void GetDb(entity::Db& condition, const model::Columns& cols) const override;
  std::optional<entity::Db> GetById(std::uint64_t id, const model::Columns& cols) const override;
  void Insert(entity::Db& d) const override;
  void UpdateById(const entity::Db& d) const override;
  void Delete(std::uint64_t id) const override;
};

/// The process-wide instance, made at start-up.
extern std::shared_ptr<repository::Db> DbDao;

}  // namespace persistence
