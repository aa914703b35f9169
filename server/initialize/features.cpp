#include "server/initialize/features.hpp"

#include "base/config/config.hpp"
#include "base/global/global.hpp"
#include "base/httpx/engine.hpp"
#include "server/devops/application/db_app.hpp"
#include "server/devops/infrastructure/persistence/db_repo.hpp"
#include "server/devops/infrastructure/persistence/db_sql_repo.hpp"
#include "server/devops/routers/db_router.hpp"

#include <memory>

namespace initialize {

void InitFeatures(const config::CmdConfigParam&) {
  const auto& server = *global::Config->Server;
  persistence::DbDao = std::make_shared<persistence::dbRepo>();
  persistence::DbSqlDao = std::make_shared<persistence::dbSqlRepo>();
  application::Db = std::make_shared<application::dbApp>(
      persistence::DbDao, persistence::DbSqlDao,
      db::QueryLimits{server.DbQueryMaxRows, server.DbQueryTimeoutSeconds}, server.SecretKey);
}

void InitFeatureRouters(const httpx::RouterGroup& api) {
  // After the accounts, resources and roles routers.
  router::InitDbRouter(api);
}

}  // namespace initialize
