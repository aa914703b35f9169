#pragma once
// The console's statement history and named saved statements, per managed
// database and operator.
#include "server/devops/domain/entity/db_query_history.hpp"
#include "server/devops/domain/entity/db_saved_query.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace repository {

class DbQuery {
 public:
  virtual ~DbQuery() = default;
  /// Stores a statement run and drops the operator's entries of that database beyond the newest keep.
  virtual void AddHistory(entity::DbQueryHistory& entry, std::size_t keep) const = 0;
  /// The operator's entries of the database, newest first.
  virtual std::vector<entity::DbQueryHistory> History(std::uint64_t dbId, std::uint64_t accountId) const = 0;
  /// The operator's saved statements of the database, by name.
  virtual std::vector<entity::DbSavedQuery> SavedQueries(std::uint64_t dbId, std::uint64_t accountId) const = 0;
  /// Stores q (Id 0) or replaces the text of the one with its id.
  virtual void SaveQuery(entity::DbSavedQuery& q) const = 0;
  /// Removes the operator's saved statement of the database; false when there is none.
  virtual bool DeleteSavedQuery(std::uint64_t id, std::uint64_t dbId, std::uint64_t accountId) const = 0;
  /// Removes every operator's history and saved statements of the database.
  virtual void DeleteOfDb(std::uint64_t dbId) const = 0;
};

}  // namespace repository
