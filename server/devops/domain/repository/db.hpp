#pragma once
// Reading and writing the records of the managed databases.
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
  virtual model::PageJson GetDbList(const entity::Db& condition, const model::PageParam& page,
                                      const model::OrderBy& orderBy = {}) const = 0;
  /// The first record (by id) matching condition, read into it; raises
  /// model::NotFoundError when there is none.
  virtual void GetDb(entity::Db& condition, const model::Columns& cols = {}) const = 0;
  /// The record of id (only cols when given); nullopt when there is none.
  virtual std::optional<entity::Db> GetById(std::uint64_t id, const model::Columns& cols = {}) const = 0;
  /// Inserts the record and writes its new id back. Throws model::DbError.
  virtual void Insert(entity::Db& d) const = 0;
  /// Writes the non-empty members to the record's row. Throws model::DbError.
  virtual void UpdateById(const entity::Db& d) const = 0;
  /// Deletes the record with the SQL texts saved for it (t_db_sql), in one
  /// statement. Throws model::DbError.
  virtual void Delete(std::uint64_t id) const = 0;
};

}  // namespace repository
