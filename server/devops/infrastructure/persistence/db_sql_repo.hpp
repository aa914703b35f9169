#pragma once
// The saved SQL texts in t_db_sql.
#include "server/devops/domain/repository/db_sql.hpp"

#include <memory>

namespace persistence {

class dbSqlRepo : public repository::DbSql {
 public:
  bool GetBy(entity::DbSql& condition) const override;
  void Insert(entity::DbSql& dbSql) const override;
  void UpdateById(const entity::DbSql& dbSql) const override;
};

/// The process-wide instance, made at start-up.
extern std::shared_ptr<repository::DbSql> DbSqlDao;

}  // namespace persistence
