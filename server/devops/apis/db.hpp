#pragma once
// The handlers of the database console under /api/dbs.
#include <cstdint>
#include <memory>

namespace application { class IDb; }
namespace ctx { class ReqCtx; }

namespace apis {

class Db {
 public:
  explicit Db(std::shared_ptr<const application::IDb> dbApp) : DbApp(std::move(dbApp)) {}

  /// One page of the managed databases (pageNum, pageSize).
  void Dbs(ctx::ReqCtx& rc) const;
  /// Runs the SELECT statement of the query parameter selectSql.
  void SelectData(ctx::ReqCtx& rc) const;
  /// The tables of the database.
  void TableMA(ctx::ReqCtx& rc) const;
  /// The columns of the table named by the query parameter tableName.
  void ColumnMA(ctx::ReqCtx& rc) const;
  /// For the SQL editor: each table with its columns as "name" or "name [comment]".
  void HintTables(ctx::ReqCtx& rc) const;
  /// Saves the operator's SQL text of the database (body: sql, type).
  void SaveSql(ctx::ReqCtx& rc) const;
  /// The operator's saved SQL text of the database, or null.
  void GetSql(ctx::ReqCtx& rc) const;
  /// Runs a read of the browser console (body: sql, maxRows, queryId); answers
  /// columns, rows as arrays, truncated and elapsedMs.
  void Query(ctx::ReqCtx& rc) const;
  /// Stops the caller's running statement of the path query id.
  void CancelQuery(ctx::ReqCtx& rc) const;
  /// The rows of the read of the query parameter sql as a file (format csv or
  /// json; bom=1 puts the UTF-8 byte order mark first).
  void Export(ctx::ReqCtx& rc) const;
  /// The caller's statement history of the database, newest first.
  void QueryHistory(ctx::ReqCtx& rc) const;
  /// The caller's named statements of the database.
  void SavedQueries(ctx::ReqCtx& rc) const;
  /// Keeps a named statement (body: name, sql); answers its id.
  void SaveQuery(ctx::ReqCtx& rc) const;
  /// Removes the caller's named statement of the path id.
  void DeleteSavedQuery(ctx::ReqCtx& rc) const;
  /// Registers or changes the database of the body (DbForm); answers its id.
  void SaveDb(ctx::ReqCtx& rc) const;
  /// Removes the path database; no data.
  void DeleteDb(ctx::ReqCtx& rc) const;

  const std::shared_ptr<const application::IDb> DbApp;
};

}  // namespace apis
