#pragma once
// Reading the records of the managed databases.
#include "base/model/operations.hpp"
#include "base/model/result.hpp"
#include "server/devops/apis/vo/db.hpp"
#include "server/devops/domain/entity/db.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace repository {

class Db {
 public:
  virtual ~Db() = default;
  /// One page of the records matching the non-empty members of condition,
  /// as list views ("id desc" unless ordered).
  virtual model::PageResult GetDbList(const entity::Db& condition, const model::PageParam& page,
                                      std::vector<vo::SelectDataDbVO>& toList,
                                      const model::OrderBy& orderBy = {}) const = 0;
  /// The first record (by id) matching condition, read into it; raises
  /// model::NotFoundError when there is none.
  virtual void GetDb(entity::Db& condition, const model::Columns& cols = {}) const = 0;
  /// The record of id (only cols when given); nullopt when there is none.
  virtual std::optional<entity::Db> GetById(std::uint64_t id, const model::Columns& cols = {}) const = 0;
};

}  // namespace repository
