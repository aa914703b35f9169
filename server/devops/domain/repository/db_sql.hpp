#pragma once
// Reading and writing the saved SQL texts.
#include "server/devops/domain/entity/db_sql.hpp"

namespace repository {

class DbSql {
 public:
  virtual ~DbSql() = default;
  /// The first text (by id) matching the non-empty members of condition, read
  /// into it; false when there is none.
  virtual bool GetBy(entity::DbSql& condition) const = 0;
  /// Stores a new text and writes its id back.
  virtual void Insert(entity::DbSql& dbSql) const = 0;
  /// Writes the non-empty members to the text with dbSql's id.
  virtual void UpdateById(const entity::DbSql& dbSql) const = 0;
};

}  // namespace repository
