/*
 * Stores the records of the managed databases through the model helpers, with deletion as the one
 * hand-written statement. List reads select by the entity and are written out in the shape of the
 * view object.
 */
#include "server/devops/infrastructure/persistence/db_repo.hpp"

#include "base/global/global.hpp"
#include "base/model/db.hpp"

#include <string_view>

namespace persistence {

std::shared_ptr<repository::Db> DbDao;

namespace {

// The LEFT JOIN lets a database without saved SQL texts still match and be deleted. Query history
// and saved statements are not covered; dbQueryRepo::DeleteOfDb removes those.
constexpr std::string_view kDeleteDbSql =
    "DELETE d, q FROM t_db d LEFT JOIN t_db_sql q ON q.db_id = d.id WHERE d.id = ?";

}  // namespace

model::PageJson dbRepo::GetDbList(const entity::Db& condition, const model::PageParam& page,
                                    const model::OrderBy& orderBy) const {
  return model::WritePage<entity::Db, vo::SelectDataDbVO>(page, condition, orderBy);
}

void dbRepo::GetDb(entity::Db& condition, const model::Columns& cols) const { model::GetBy(condition, cols); }

std::optional<entity::Db> dbRepo::GetById(std::uint64_t id, const model::Columns& cols) const {
  return model::FindById<entity::Db>(id, cols);
}

void dbRepo::Insert(entity::Db& d) const { model::Insert(d); }

void dbRepo::UpdateById(const entity::Db& d) const { model::UpdateById(d); }

void dbRepo::Delete(std::uint64_t id) const {
  if (!global::Db) throw model::DbError("the database is not open");
  const std::vector<model::SqlValue> params{model::ToSql(id)};
  global::Db->Exec(kDeleteDbSql, params);
}

}  // namespace persistence
