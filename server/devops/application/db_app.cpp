/*
 * Carries out the database console's operations by joining the repositories with connections to
 * the managed databases. Statements reach a database through GetDbInstance, which is handed a
 * loader that reads the record and opens its password. Query registers a statement under its id so
 * that CancelQuery, called from another request, can find it, and queues an entry for the history
 * once the statement has answered. Changing or deleting a record writes first and drops the cached
 * instance afterwards.
 */
#include "server/devops/application/db_app.hpp"

#include "base/biz/assert.hpp"
#include "base/model/db_error.hpp"
#include "base/biz/biz_error.hpp"
#include "base/utils/secret_box.hpp"
#include "base/utils/str_utils.hpp"
#include "server/devops/domain/repository/db.hpp"
#include "server/devops/domain/repository/db_query.hpp"
#include "server/devops/domain/repository/db_sql.hpp"
#include "base/biz/must_write.hpp"

#include <fmt/format.h>

#include <chrono>

namespace application {

std::shared_ptr<IDb> Db;

namespace {

/// The record as a change leaves it: the stored values under the non-empty
/// members of the change; the password stays as stored.
entity::Db updated(entity::Db stored, const entity::Db& change) {
  if (!change.Name.empty()) stored.Name = change.Name;
  if (!change.Type.empty()) stored.Type = change.Type;
  if (!change.Host.empty()) stored.Host = change.Host;
  // Zero stands for "not given" here: a stored port 3306 with a change of 0 stays 3306.
  if (change.Port != 0) stored.Port = change.Port;
  if (!change.Network.empty()) stored.Network = change.Network;
  if (!change.Username.empty()) stored.Username = change.Username;
  if (!change.Database.empty()) stored.Database = change.Database;
  return stored;
}

// Expects the merged record with its defaults filled in; a change that names only one member would
// fail these checks by itself.
void checkRecord(const entity::Db& d) {
  biz::NotEmpty(utils::StrTrim(d.Name, " \t"), "数据库名称不能为空");
  biz::NotEmpty(utils::StrTrim(d.Host, " \t"), "数据库地址不能为空");
  // A unix socket has no port, so the range is only demanded of other networks.
  biz::IsTrue(d.Network == "unix" || (d.Port > 0 && d.Port <= 65535), "端口号必须在1到65535之间");
  biz::NotEmpty(d.Username, "数据库用户名不能为空");
}

}  // namespace

// history_ takes the repository from the member, which is declared before it and so already set;
// the parameter has been moved from by then.
dbApp::dbApp(std::shared_ptr<repository::Db> dbs, std::shared_ptr<repository::DbSql> sqls,
             std::shared_ptr<repository::DbQuery> queries, db::QueryLimits limits, std::string secretKey)
    : dbRepo(std::move(dbs)),
      dbSqlRepo(std::move(sqls)),
      dbQueryRepo(std::move(queries)),
      history_(this->dbQueryRepo, kHistoryKept, kHistoryPending),
      limits_(limits),
      secretKey_(std::move(secretKey)) {}

model::PageJson dbApp::GetPageList(const entity::Db& condition, const model::PageParam& page) const {
  return dbRepo->GetDbList(condition, page);
}

std::shared_ptr<db::DbInstance> dbApp::GetDbInstance(std::uint64_t id) const {
  return db::GetDbInstance(
      id,
      [this](std::uint64_t dbId) {
        auto info = dbRepo->GetById(dbId);
        // The password is opened only in this loaded copy; the stored row stays sealed. A missing
        // record goes back as an empty optional.
        if (info) info->Password = openPassword(info->Password);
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
  // GetBy fills probe with the record it finds, so the update below goes to that row. The new text
  // is set only after the lookup, else it would be part of the probe.
  const bool found = dbSqlRepo->GetBy(probe);
  probe.SetBaseInfo(&account);
  probe.Sql = sql;
  if (found) {
    dbSqlRepo->UpdateById(probe);
  } else {
    dbSqlRepo->Insert(probe);
  }
}

std::string dbApp::openPassword(const std::string& stored) const {
  // A password may be stored sealed with the server's secret key.
  if (!utils::IsEncrypted(stored)) return stored;
  try {
    // A sealed password that does not open, for instance after the secret key was changed, ends as
    // a business error with the reason.
    return utils::Decrypt(secretKey_, stored);
  } catch (const utils::SecretError& e) {
    throw biz::NewBizErr(std::string("数据库连接失败: 密码无法解密: ") + e.what());
  }
}

std::uint64_t dbApp::SaveDb(entity::Db d, const model::LoginAccount& by) const {
  // Checked before anything else, because without a key the password could not be sealed at the
  // end.
  biz::IsTrue(!secretKey_.empty(), "server.secret-key 未配置, 数据库密码无法加密保存");
  std::optional<entity::Db> stored;
  if (d.Id != 0) {
    MustWrite("保存数据库信息失败", [&] { stored = dbRepo->GetById(d.Id); });
    biz::IsTrue(stored.has_value(), "数据库信息不存在");
  }
  entity::Db row = stored ? updated(*stored, d) : d;
  if (row.Type.empty()) row.Type = "mysql";
  if (row.Network.empty()) row.Network = "tcp";
  checkRecord(row);
  // The password to log in with: the one typed, else the stored one.
  const std::string password = !d.Password.empty() ? d.Password : stored ? openPassword(stored->Password) : "";

  // The settings are tried on a pool of their own that is never cached.
  entity::Db trial = row;
  // The copy carries the password in clear for the trial, while row receives the sealed form
  // below.
  trial.Password = password;
  db::GetDbInstance(0, [&](std::uint64_t) { return std::optional<entity::Db>(trial); }, limits_)->Close();

  // Sealed also when the stored one was kept in clear by an earlier version.
  row.Password = password.empty() ? "" : utils::Encrypt(secretKey_, password);
  row.SetBaseInfo(&by);
  MustWrite("保存数据库信息失败", [&] {
    if (stored) {
      dbRepo->UpdateById(row);
    } else {
      dbRepo->Insert(row);
    }
  });
  // Dropped after the write: dropped before it, a request in between could load the old row and
  // cache its connections again. A new record has nothing cached yet.
  if (stored) db::DropDbInstance(row.Id);
  return row.Id;
}

void dbApp::DeleteDb(std::uint64_t id) const {
  std::optional<entity::Db> stored;
  MustWrite("删除数据库信息失败", [&] { stored = dbRepo->GetById(id, {"Id"}); });
  biz::IsTrue(stored.has_value(), "数据库信息不存在");
  MustWrite("删除数据库信息失败", [&] {
    dbRepo->Delete(id);
    dbQueryRepo->DeleteOfDb(id);
  });
  // With the record already gone, a later request cannot open the database again from it.
  db::DropDbInstance(id);
}

std::optional<entity::DbSql> dbApp::GetSql(std::uint64_t dbId, std::uint64_t accountId) const {
  entity::DbSql probe;
  probe.DbId = dbId;
  probe.Type = kConsoleSqlType;
  probe.CreatorId = accountId;
  if (!dbSqlRepo->GetBy(probe)) return std::nullopt;
  return probe;
}

utils::ChunkedText dbApp::Query(std::uint64_t dbId, const model::LoginAccount& account, const std::string& queryId,
                               const std::string& sql, std::int64_t maxRows) const {
  // An empty id is accepted and means that the statement is not registered and cannot be
  // cancelled.
  biz::IsTrue(queryId.size() <= 64, "queryId错误");
  const auto inst = GetDbInstance(dbId);
  const RunningQueries::Key key{dbId, account.Id, queryId};
  db::ConsoleQuery q{maxRows, {}};
  if (!queryId.empty()) {
    biz::IsTrue(running_.Start(key), "查询编号已在使用");
    // Passes the connection's id to the register while the statement runs, which is what
    // CancelQuery needs to stop it.
    q.OnConnection = [&](std::optional<std::uint64_t> id) { running_.OnConnection(key, id); };
  }
  // Takes the key out of the register when ConsoleJson throws; otherwise the id would stay in use
  // and the next Start with it would be refused.
  struct Finish {
    RunningQueries* running;  // null: not registered
    const RunningQueries::Key& key;
    ~Finish() {
      if (running) running->Finish(key);
    }
  } finish{queryId.empty() ? nullptr : &running_, key};
  const auto started = std::chrono::steady_clock::now();
  auto result = inst->ConsoleJson(sql, q);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (finish.running) {
    // Disarms the guard so that Finish runs once, here, where its result is needed: true means the
    // statement was cancelled. This is asked before result.Err, so a stopped statement is reported
    // as cancelled and not as a database error.
    finish.running = nullptr;
    biz::IsTrue(!running_.Finish(key), "查询已取消");
  }
  biz::ErrIsNilAppendErr(result.Err, "查询失败: %s");
  // ConsoleJson leaves its object open; this adds the last member and the closing brace, such as
  // ,"elapsedMs":12} for 12 ms.
  result.Json.Append(fmt::format(R"(,"elapsedMs":{}}})", elapsed.count()));
  entity::DbQueryHistory entry;
  entry.DbId = dbId;
  entry.Sql = sql;
  entry.RowCount = result.Rows;
  entry.ElapsedMs = elapsed.count();
  entry.SetBaseInfo(&account);
  history_.Add(std::move(entry));
  return std::move(result.Json);
}

void dbApp::CancelQuery(std::uint64_t dbId, std::uint64_t accountId, const std::string& queryId) const {
  const RunningQueries::Key key{dbId, accountId, queryId};
  bool found = false;
  // KillQuery calls back for the connection to stop, and Cancel reports through found whether the
  // key was registered. That is checked first, so a finished query gets its own message.
  const auto err = GetDbInstance(dbId)->KillQuery([&] { return running_.Cancel(key, found); });
  biz::IsTrue(found, "查询不存在或已结束");
  biz::ErrIsNilAppendErr(err, "取消查询失败: %s");
}

std::shared_ptr<httpx::BodySource> dbApp::Export(std::uint64_t dbId, const std::string& sql, ExportFormat format,
                                                 bool bom) const {
  // The statement starts with the construction. Waiting for Started lets a refusal become an
  // ordinary error before any of the file is sent.
  auto stream = std::make_shared<ExportStream>(GetDbInstance(dbId), sql, format, bom);
  biz::ErrIsNilAppendErr(stream->Started(), "查询失败: %s");
  return stream;
}

void dbApp::WriteHistory() const noexcept { history_.WriteIfIdle(); }

std::vector<entity::DbQueryHistory> dbApp::QueryHistory(std::uint64_t dbId, std::uint64_t accountId) const {
  history_.Write();
  return dbQueryRepo->History(dbId, accountId);
}

std::vector<entity::DbSavedQuery> dbApp::SavedQueries(std::uint64_t dbId, std::uint64_t accountId) const {
  return dbQueryRepo->SavedQueries(dbId, accountId);
}

std::uint64_t dbApp::SaveQuery(std::uint64_t dbId, const std::string& name, const std::string& sql,
                               const model::LoginAccount& account) const {
  const auto trimmed = utils::StrTrim(name, " \t");
  biz::NotEmpty(trimmed, "名称不能为空");
  biz::IsTrue(utils::StrLen(trimmed) <= 64, "名称过长");
  biz::NotEmpty(utils::StrTrim(sql, " \t\r\n"), "sql不能为空");
  biz::IsTrue(dbRepo->GetById(dbId, {"Id"}).has_value(), "该数据库信息不存在");
  entity::DbSavedQuery q;
  // A statement of the same name lends its record, id included, so the save replaces it: "daily "
  // is trimmed to "daily" and overwrites an existing "daily". Without a match q stays new.
  for (const auto& saved : dbQueryRepo->SavedQueries(dbId, account.Id)) {
    if (saved.Name == trimmed) q = saved;
  }
  q.DbId = dbId;
  q.Name = trimmed;
  q.Sql = sql;
  q.SetBaseInfo(&account);
  MustWrite("保存查询失败", [&] { dbQueryRepo->SaveQuery(q); });
  return q.Id;
}

void dbApp::DeleteSavedQuery(std::uint64_t dbId, std::uint64_t id, std::uint64_t accountId) const {
  bool removed = false;
  // The account and database are part of the condition, so another account's id removes nothing
  // and ends as not found.
  MustWrite("删除查询失败", [&] { removed = dbQueryRepo->DeleteSavedQuery(id, dbId, accountId); });
  biz::IsTrue(removed, "查询不存在");
}

}  // namespace application
