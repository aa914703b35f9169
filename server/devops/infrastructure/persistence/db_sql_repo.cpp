/*
 * Reads and writes the saved SQL texts through the model helpers.
 */
#include "server/devops/infrastructure/persistence/db_sql_repo.hpp"

#include "base/model/operations.hpp"

namespace persistence {

std::shared_ptr<repository::DbSql> DbSqlDao;

// The entity is both the search condition and the place of the result. Only a missing row becomes
// false; other errors reach the caller.
bool dbSqlRepo::GetBy(entity::DbSql& condition) const {
  try {
    model::GetBy(condition);
  } catch (const model::NotFoundError&) {
    return false;
  }
  return true;
}

void dbSqlRepo::Insert(entity::DbSql& dbSql) const { model::Insert(dbSql); }

void dbSqlRepo::UpdateById(const entity::DbSql& dbSql) const { model::UpdateById(dbSql); }

}  // namespace persistence
