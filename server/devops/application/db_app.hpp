#pragma once
// The rules of the database console: registering and listing the managed
// databases, handing out their connections, and each operator's saved SQL text.
#include "base/model/model.hpp"
#include "base/model/result.hpp"
#include "server/devops/apis/vo/db.hpp"
#include "server/devops/application/db_export.hpp"
#include "server/devops/application/history_queue.hpp"
#include "server/devops/application/running_queries.hpp"
#include "server/devops/domain/entity/db_query_history.hpp"
#include "server/devops/domain/entity/db_saved_query.hpp"
#include "server/devops/domain/entity/db_sql.hpp"
#include "server/devops/infrastructure/db/db.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace repository {
class Db;
class DbSql;
class DbQuery;
}  // namespace repository

namespace application {

/// Statements kept in each account's history of a database.
inline constexpr std::size_t kHistoryKept = 200;
/// History entries that may wait to be written (HistoryQueue).
inline constexpr std::size_t kHistoryPending = 10000;

/// The kind of saved text the console reads back.
inline constexpr int kConsoleSqlType = 1;

class IDb {
 public:
  virtual ~IDb() = default;
  /// One page of the managed databases as list views, newest first.
  virtual model::PageJson GetPageList(const entity::Db& condition, const model::PageParam& page) const = 0;
  /// The open instance of the database id (opened and cached on first use).
  virtual std::shared_ptr<db::DbInstance> GetDbInstance(std::uint64_t id) const = 0;
  /// Saves the operator's text of the database and kind: replaces the text of
  /// the first matching record (kind 0 matches any kind), else stores a new one.
  /// An empty text leaves a saved one as it is. Raises "该数据库信息不存在".
  virtual void SaveSql(std::uint64_t dbId, int type, const std::string& sql, const model::LoginAccount& account) const = 0;
  /// The operator's saved text of kind 1 for the database, if any.
  virtual std::optional<entity::DbSql> GetSql(std::uint64_t dbId, std::uint64_t accountId) const = 0;
  /// Registers (Id 0) or changes (Id set) a managed database whose Password
  /// is plain as typed; gives its id. A change keeps the stored value of
  /// every empty member, the password included. The settings the row will
  /// hold are tried first (the database must answer); only then is the row
  /// written, with the password sealed under the secret key. The cached
  /// connections of a changed database are closed. Raises "数据库信息不存在"
  /// for a change of a missing record and the opening errors of GetDbInstance.
  virtual std::uint64_t SaveDb(entity::Db d, const model::LoginAccount& by) const = 0;
  /// Removes the record with its saved SQL texts, the console's history and
  /// named statements of it, and closes its cached connections. Raises
  /// "数据库信息不存在".
  virtual void DeleteDb(std::uint64_t id) const = 0;
  /// Runs a read of the browser console (db::DbInstance::ConsoleJson) for the
  /// account; with a query id the account can stop it (CancelQuery) while it
  /// runs. Gives the answer's data as JSON text (columns, rows, truncated,
  /// elapsedMs). Raises "查询失败: <reason>", "查询已取消" for a stopped
  /// statement and "查询编号已在使用" for a query id of the account's that runs.
  /// A statement that answers is queued for the account's history of the
  /// database (written by WriteHistory, or before the history is read).
  virtual utils::ChunkedText Query(std::uint64_t dbId, const model::LoginAccount& account, const std::string& queryId,
                                   const std::string& sql, std::int64_t maxRows) const = 0;
  /// Stops the account's running statement of the query id on the database.
  /// Raises "查询不存在或已结束" when there is none.
  virtual void CancelQuery(std::uint64_t dbId, std::uint64_t accountId, const std::string& queryId) const = 0;
  /// The rows of a console read as a file streamed while they are read
  /// (ExportStream). Raises "查询失败: <reason>" when the statement is refused
  /// or fails before its first row.
  virtual std::shared_ptr<httpx::BodySource> Export(std::uint64_t dbId, const std::string& sql, ExportFormat format,
                                                    bool bom) const = 0;
  /// Writes the queued history entries unless another call is writing them
  /// (which then writes these too); for after the answer. Never throws.
  virtual void WriteHistory() const noexcept = 0;
  /// The account's last kHistoryKept statements of the database, newest
  /// first, the queued ones included.
  virtual std::vector<entity::DbQueryHistory> QueryHistory(std::uint64_t dbId, std::uint64_t accountId) const = 0;
  /// The account's named statements of the database, by name.
  virtual std::vector<entity::DbSavedQuery> SavedQueries(std::uint64_t dbId, std::uint64_t accountId) const = 0;
  /// Keeps sql under name for the account and database (a statement of that
  /// name is replaced); gives its id. Raises "名称不能为空", "名称过长",
  /// "sql不能为空" and "该数据库信息不存在".
  virtual std::uint64_t SaveQuery(std::uint64_t dbId, const std::string& name, const std::string& sql,
                                  const model::LoginAccount& account) const = 0;
  /// Removes the account's named statement id of the database. Raises "查询不存在".
  virtual void DeleteSavedQuery(std::uint64_t dbId, std::uint64_t id, std::uint64_t accountId) const = 0;
};

class dbApp : public IDb {
 public:
  /// limits bound every console query; secretKey opens sealed passwords of Db records.
  dbApp(std::shared_ptr<repository::Db> dbRepo, std::shared_ptr<repository::DbSql> dbSqlRepo,
        std::shared_ptr<repository::DbQuery> dbQueryRepo, db::QueryLimits limits, std::string secretKey);

  model::PageJson GetPageList(const entity::Db& condition, const model::PageParam& page) const override;
  std::shared_ptr<db::DbInstance> GetDbInstance(std::uint64_t id) const override;
  void SaveSql(std::uint64_t dbId, int type, const std::string& sql, const model::LoginAccount& account) const override;
  std::optional<entity::DbSql> GetSql(std::uint64_t dbId, std::uint64_t accountId) const override;
  std::uint64_t SaveDb(entity::Db d, const model::LoginAccount& by) const override;
  void DeleteDb(std::uint64_t id) const override;
  utils::ChunkedText Query(std::uint64_t dbId, const model::LoginAccount& account, const std::string& queryId,
                           const std::string& sql, std::int64_t maxRows) const override;
  void CancelQuery(std::uint64_t dbId, std::uint64_t accountId, const std::string& queryId) const override;
  std::shared_ptr<httpx::BodySource> Export(std::uint64_t dbId, const std::string& sql, ExportFormat format,
                                            bool bom) const override;
  void WriteHistory() const noexcept override;
  std::vector<entity::DbQueryHistory> QueryHistory(std::uint64_t dbId, std::uint64_t accountId) const override;
  std::vector<entity::DbSavedQuery> SavedQueries(std::uint64_t dbId, std::uint64_t accountId) const override;
  std::uint64_t SaveQuery(std::uint64_t dbId, const std::string& name, const std::string& sql,
                          const model::LoginAccount& account) const override;
  void DeleteSavedQuery(std::uint64_t dbId, std::uint64_t id, std::uint64_t accountId) const override;

 private:
  /// A stored password in clear (sealed ones opened).
  std::string openPassword(const std::string& stored) const;

  std::shared_ptr<repository::Db> dbRepo;
  std::shared_ptr<repository::DbSql> dbSqlRepo;
  std::shared_ptr<repository::DbQuery> dbQueryRepo;
  mutable HistoryQueue history_;
  const db::QueryLimits limits_;
  const std::string secretKey_;
  mutable RunningQueries running_;
};

/// The process-wide instance, made at start-up.
extern std::shared_ptr<IDb> Db;

}  // namespace application
