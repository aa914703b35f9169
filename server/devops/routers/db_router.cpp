#include "server/devops/routers/db_router.hpp"

#include "base/ctx/req_ctx.hpp"
#include "base/httpx/engine.hpp"
#include "server/devops/apis/db.hpp"
#include "server/devops/application/db_app.hpp"

#include <memory>

namespace routers {

void InitDbRouter(const httpx::RouterGroup& router) {
  const auto dbs = router.Group("dbs");
  const auto d = std::make_shared<const apis::Db>(application::Db);
  // The handler of one route: the API method run through Handle, logged when
  // li is given, demanding the code of perm when given.
  const auto route = [d](void (apis::Db::*method)(ctx::ReqCtx&) const,
                         std::shared_ptr<const ctx::LogInfo> li = nullptr,
                         std::shared_ptr<const ctx::Permission> perm = nullptr) {
    return [d, method, li, perm](httpx::HttpCtx& g) {
      auto rc = ctx::NewReqCtx(g);
      if (li) rc.WithLog(li);
      if (perm) rc.WithRequiredPermission(perm);
      rc.Handle([&](ctx::ReqCtx& rc) { (d.get()->*method)(rc); });
    };
  };

  dbs.GET("", route(&apis::Db::Dbs));
  dbs.GET(":dbId/select", route(&apis::Db::SelectData, ctx::NewLogInfo("执行数据库查询语句")));
  dbs.GET(":dbId/t-metadata", route(&apis::Db::TableMA));
  dbs.GET(":dbId/c-metadata", route(&apis::Db::ColumnMA));
  dbs.GET(":dbId/hint-tables", route(&apis::Db::HintTables));
  dbs.POST(":dbId/sql", route(&apis::Db::SaveSql, ctx::NewLogInfo("保存sql内容")));
  dbs.GET(":dbId/sql", route(&apis::Db::GetSql));
  dbs.POST("", route(&apis::Db::SaveDb, ctx::NewLogInfo("保存数据库信息"), ctx::NewPermission("db:save")));
  dbs.DELETE(":dbId", route(&apis::Db::DeleteDb, ctx::NewLogInfo("删除数据库信息"), ctx::NewPermission("db:del")));
}

}  // namespace routers
