/*
 * Keeps what an operator ran and saved against a managed database, as rows keyed by database and
 * creator. Simple inserts, updates and list reads go through the model helpers, while trimming and
 * deleting run fixed SQL with bound values on the global connection. Adding a history entry also
 * trims the list, so the table stays bounded per database and operator without a separate job.
 */
#include "server/devops/infrastructure/persistence/db_query_repo.hpp"

#include "base/global/global.hpp"
#include "base/model/db.hpp"
#include "base/model/operations.hpp"

#include <string_view>

namespace persistence {

std::shared_ptr<repository::DbQuery> DbQueryDao;

namespace {

// The entries beyond the newest ones of one database and operator.
constexpr std::string_view kTrimHistorySql =
    "DELETE FROM t_db_query_history WHERE db_id = ? AND creator_id = ? AND id < (SELECT MIN(id) FROM "
    "(SELECT id FROM t_db_query_history WHERE db_id = ? AND creator_id = ? ORDER BY id DESC LIMIT ?) AS newest)";
constexpr std::string_view kHistorySql =
    "SELECT * FROM t_db_query_history WHERE db_id = ? AND creator_id = ? ORDER BY id DESC";
// The id settles the order of equal names, so the list comes out the same on each read.
constexpr std::string_view kSavedSql = "SELECT * FROM t_db_saved_query WHERE db_id = ? AND creator_id = ? ORDER BY name, id";
constexpr std::string_view kDeleteSavedSql = "DELETE FROM t_db_saved_query WHERE id = ? AND db_id = ? AND creator_id = ?";
constexpr std::string_view kDeleteHistoryOfDbSql = "DELETE FROM t_db_query_history WHERE db_id = ?";
constexpr std::string_view kDeleteSavedOfDbSql = "DELETE FROM t_db_saved_query WHERE db_id = ?";

model::Db& ownDb() {
  if (!global::Db) throw model::DbError("the database is not open");
  return *global::Db;
}

}  // namespace

// The insert comes first, so the new entry counts towards keep. With keep 3 and ids 1 to 5, the
// newest are 5, 4 and 3, their minimum is 3, and 1 and 2 go. With fewer rows than keep the minimum
// is the oldest id and nothing is deleted.
void dbQueryRepo::AddHistory(entity::DbQueryHistory& entry, std::size_t keep) const {
  model::Insert(entry);
  // The pair of ids is bound twice, for the outer DELETE and for the inner SELECT; the order must
  // follow the placeholders.
  const std::vector<model::SqlValue> params{model::ToSql(entry.DbId), model::ToSql(entry.CreatorId),
                                            model::ToSql(entry.DbId), model::ToSql(entry.CreatorId),
                                            model::ToSql(static_cast<std::uint64_t>(keep))};
  ownDb().Exec(kTrimHistorySql, params);
}

std::vector<entity::DbQueryHistory> dbQueryRepo::History(std::uint64_t dbId, std::uint64_t accountId) const {
  std::vector<entity::DbQueryHistory> out;
  model::GetListBySql2Model(kHistorySql, out, dbId, accountId);
  return out;
}

std::vector<entity::DbSavedQuery> dbQueryRepo::SavedQueries(std::uint64_t dbId, std::uint64_t accountId) const {
  std::vector<entity::DbSavedQuery> out;
  model::GetListBySql2Model(kSavedSql, out, dbId, accountId);
  return out;
}

// Id 0 marks a statement that has no row yet.
void dbQueryRepo::SaveQuery(entity::DbSavedQuery& q) const {
  if (q.Id == 0) {
    model::Insert(q);
  } else {
    model::UpdateById(q);
  }
}

// The database and the creator must match as well as the id, so another operator's statement is
// left alone and the result is false, just as for an unknown id.
bool dbQueryRepo::DeleteSavedQuery(std::uint64_t id, std::uint64_t dbId, std::uint64_t accountId) const {
  const std::vector<model::SqlValue> params{model::ToSql(id), model::ToSql(dbId), model::ToSql(accountId)};
  return ownDb().Exec(kDeleteSavedSql, params).AffectedRows > 0;
}

// No creator is given here: the rows of every operator for this database go.
void dbQueryRepo::DeleteOfDb(std::uint64_t dbId) const {
  const std::vector<model::SqlValue> params{model::ToSql(dbId)};
  ownDb().Exec(kDeleteHistoryOfDbSql, params);
  ownDb().Exec(kDeleteSavedOfDbSql, params);
}

}  // namespace persistence
