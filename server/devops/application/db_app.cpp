#include "server/devops/application/db_app.hpp"

#include "base/biz/assert.hpp"
#include "base/model/db_error.hpp"
#include "base/biz/biz_error.hpp"
#include "base/utils/secret_box.hpp"
#include "server/devops/domain/repository/db.hpp"
#include "server/devops/domain/repository/db_sql.hpp"

namespace application {

std::shared_ptr<IDb> Db;

dbApp::dbApp(std::shared_ptr<repository::Db> dbRepo, std::shared_ptr<repository::DbSql> dbSqlRepo,
             db::QueryLimits limits, std::string secretKey)
    : dbRepo(std::move(dbRepo)), dbSqlRepo(std::move(dbSqlRepo)), limits_(limits), secretKey_(std::move(secretKey)) {}

model::PageResult dbApp::GetPageList(const entity::Db& condition, const model::PageParam& page,
                                     std::vector<vo::SelectDataDbVO>& toList) const {
  return dbRepo->GetDbList(condition, page, toList);
}

std::shared_ptr<db::DbInstance> dbApp::GetDbInstance(std::uint64_t id) const {
  return db::GetDbInstance(
      id,
      [this](std::uint64_t dbId) {
        auto info = dbRepo->GetById(dbId);
        // A password may be stored sealed with the server's secret key.
        if (info && utils::IsEncrypted(info->Password)) {
          try {
            info->Password = utils::Decrypt(secretKey_, info->Password);
          } catch (const utils::SecretError& e) {
            throw biz::NewBizErr(std::string("数据库连接失败: 密码无法解密: ") + e.what());
          }
        }
        return info;
      },
      limits_);
}

void dbApp::SaveSql(std::uint64_t dbId, int type, const std::string& sql, const model::LoginAccount& account) const {
  entity::Db exists;
  exists.Id = dbId;
  try {
    dbRepo->GetDb(exists, {"Id"});
  } catch (const model::NotFoundError&) {
    biz::ErrIsNil(std::current_exception(), "该数据库信息不存在");
  }
  entity::DbSql probe;
  probe.DbId = dbId;
  probe.Type = type;
  probe.CreatorId = account.Id;
  const bool found = dbSqlRepo->GetBy(probe);
  probe.SetBaseInfo(&account);
  probe.Sql = sql;
  if (found) {
    dbSqlRepo->UpdateById(probe);
  } else {
    dbSqlRepo->Insert(probe);
  }
}

std::optional<entity::DbSql> dbApp::GetSql(std::uint64_t dbId, std::uint64_t accountId) const {
  entity::DbSql probe;
  probe.DbId = dbId;
  probe.Type = kConsoleSqlType;
  probe.CreatorId = accountId;
  if (!dbSqlRepo->GetBy(probe)) return std::nullopt;
  return probe;
}

}  // namespace application
