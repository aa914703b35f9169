/*
 * Maps the database console's HTTP routes to methods of one shared handler object. Each route may
 * carry settings that name an operation log text, a permission code or both, and a route without
 * settings passes neither. Changing a path or a code here changes what clients must call or hold.
 */
#include "server/devops/routers/db_router.hpp"

#include "base/ctx/log_info.hpp"
#include "base/ctx/route.hpp"
#include "server/devops/apis/db.hpp"
#include "server/devops/application/db_app.hpp"

#include <memory>

namespace routers {

void InitDbRouter(const httpx::RouterGroup& router) {
  const auto dbs = router.Group("dbs");
  // All routes share this one const handler, built from application::Db, which therefore has to be
  // set up before the routes are registered.
  const auto d = std::make_shared<const apis::Db>(application::Db);
  // For routes that are logged but name no permission code; the other settings keep their
  // defaults.
  const auto logged = [](const char* description) {
    RouteSettings settings;
    settings.Log = ctx::NewLogInfo(description);
    return settings;
  };

  Route(dbs, "GET", "", d, &apis::Db::Dbs);
  Route(dbs, "GET", ":dbId/select", d, &apis::Db::SelectData, logged("执行数据库查询语句"));
  Route(dbs, "GET", ":dbId/t-metadata", d, &apis::Db::TableMA);
  Route(dbs, "GET", ":dbId/c-metadata", d, &apis::Db::ColumnMA);
  Route(dbs, "GET", ":dbId/hint-tables", d, &apis::Db::HintTables);
  Route(dbs, "POST", ":dbId/sql", d, &apis::Db::SaveSql, logged("保存sql内容"));
  Route(dbs, "GET", ":dbId/sql", d, &apis::Db::GetSql);
  Route(dbs, "POST", ":dbId/query", d, &apis::Db::Query, {ctx::NewLogInfo("执行数据库查询语句"), ctx::NewPermission("db:query")});
  // Cancelling asks for the same code as starting a query, so whoever may run one may also stop
  // one.
  Route(dbs, "POST", ":dbId/query/:queryId/cancel", d, &apis::Db::CancelQuery,
        {ctx::NewLogInfo("取消数据库查询"), ctx::NewPermission("db:query")});
  Route(dbs, "GET", ":dbId/export", d, &apis::Db::Export, {ctx::NewLogInfo("导出数据库查询结果"), ctx::NewPermission("db:export")});
  // The first setting is the log entry and the second the permission; nullptr here means the code
  // is required but no log text is given.
  Route(dbs, "GET", ":dbId/query-history", d, &apis::Db::QueryHistory, {nullptr, ctx::NewPermission("db:query")});
  Route(dbs, "GET", ":dbId/saved-queries", d, &apis::Db::SavedQueries, {nullptr, ctx::NewPermission("db:query")});
  Route(dbs, "POST", ":dbId/saved-queries", d, &apis::Db::SaveQuery,
        {ctx::NewLogInfo("保存查询语句"), ctx::NewPermission("db:savedQuery")});
  Route(dbs, "DELETE", ":dbId/saved-queries/:savedId", d, &apis::Db::DeleteSavedQuery,
        {ctx::NewLogInfo("删除查询语句"), ctx::NewPermission("db:savedQuery")});
  Route(dbs, "POST", "", d, &apis::Db::SaveDb, {ctx::NewLogInfo("保存数据库信息"), ctx::NewPermission("db:save")});
  Route(dbs, "DELETE", ":dbId", d, &apis::Db::DeleteDb, {ctx::NewLogInfo("删除数据库信息"), ctx::NewPermission("db:del")});
}

}  // namespace routers
