#pragma once
// The console's history and saved statements in t_db_query_history and t_db_saved_query.
#include "server/devops/domain/repository/db_query.hpp"

#include <memory>

namespace persistence {

class dbQueryRepo : public repository::DbQuery {
 public:
  void AddHistory(entity::DbQueryHistory& entry, std::size_t keep) const override;
  std::vector<entity::DbQueryHistory> History(std::uint64_t dbId, std::uint64_t accountId) const override;
  std::vector<entity::DbSavedQuery> SavedQueries(std::uint64_t dbId, std::uint64_t accountId) const override;
  void SaveQuery(entity::DbSavedQuery& q) const override;
  bool DeleteSavedQuery(std::uint64_t id, std::uint64_t dbId, std::uint64_t accountId) const override;
  void DeleteOfDb(std::uint64_t dbId) const override;
};

/// The process-wide instance, made at start-up.
extern std::shared_ptr<repository::DbQuery> DbQueryDao;

}  // namespace persistence
