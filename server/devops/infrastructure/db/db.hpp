#pragma once
// Connections to the managed databases and the reads the console runs on them.
//
// GetDbInstance hands out one DbInstance per Db id, opened on first use and
// kept in dbCache for the life of the process. An instance owns a bounded pool
// (ConnPool) and runs SELECT statements read-only, under a time limit, a row
// limit and a limit on the answer's bytes, returning every row as a map from
// column label to text.
#include "base/utils/chunked_text.hpp"
#include "server/devops/domain/entity/db.hpp"
#include "server/devops/infrastructure/db/conn_pool.hpp"
#include "server/devops/infrastructure/db/connection.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace db {

/// One result row: column label -> value as text (SQL NULL as ""), keys sorted.
using Row = std::map<std::string, std::string>;

/// Rows of a query, or Err (non-empty) telling why there are none.
struct SelectResult {
  std::vector<Row> Rows;
  std::string Err;
};

/// Rows of a query as the JSON text of SelectResult::Rows, or Err (non-empty)
/// telling why there are none.
struct SelectJsonResult {
  utils::ChunkedText Json;
  std::string Err;
};

/// Rows affected by a statement, or Err (non-empty) telling why it failed.
struct ExecResult {
  std::int64_t RowsAffected = 0;
  std::string Err;
};

/// One statement of the browser console (DbInstance::ConsoleJson).
struct ConsoleQuery {
  /// Rows answered at most; the row limit caps it, and 0 or less asks for that limit.
  std::int64_t MaxRows = 0;
  /// Called with the id of the statement's connection once it has one, and
  /// with nullopt when the statement is over, before the connection goes back
  /// to the pool; may be empty.
  std::function<void(std::optional<std::uint64_t> connectionId)> OnConnection;
};

/// The answer of ConsoleJson, or Err (non-empty) telling why there is none.
struct ConsoleResult {
  /// {"columns":[{"name":...,"type":...},...],"rows":[[...],...],"truncated":bool
  /// (the object is left open for the caller's further keys).
  utils::ChunkedText Json;
  std::int64_t Rows = 0;  // rows answered
  std::string Err;
};

/// Bounds on one SELECT of the console; 0 switches a bound off.
struct QueryLimits {
  std::int64_t MaxRows = 100000;      // server.db-query-max-rows
  std::int64_t TimeoutSeconds = 30;   // server.db-query-timeout
  std::int64_t MaxBytes = 64LL << 20;  // server.db-query-max-bytes: bytes of answer text
  std::int64_t ExportMaxRows = 1000000;  // server.db-export-max-rows: rows of one export
  std::int64_t ExportTimeoutSeconds = 600;  // server.db-export-timeout: seconds one export may run
};

class DbInstance {
 public:
  DbInstance(std::uint64_t id, std::string type, std::unique_ptr<ConnPool> pool, QueryLimits limits);
  ~DbInstance();
  DbInstance(const DbInstance&) = delete;
  DbInstance& operator=(const DbInstance&) = delete;

  const std::uint64_t Id;  // id of the Db record; 0 for an instance that is never cached
  const std::string Type;  // the record's driver name

  /// Runs a statement that must begin with "SELECT" or "select" (after spaces
  /// are trimmed from both ends) and must not reach the database host's files
  /// (ReachesServerFiles), so that it cannot change data, and within the time
  /// limit (Connection::QueryReadOnly); args are bound to its placeholders in
  /// order.
  /// Refusals ("该sql非查询语句") and database errors come back in Err; more
  /// rows than the row limit, or an answer beyond the byte limit (the labels
  /// and values of the rows held), raise a BizError and stop the reading.
  SelectResult SelectData(std::string_view sql, const std::vector<std::string>& args = {}) const;
  /// SelectData with the rows written as JSON text while they arrive: the
  /// column labels are held once, never a map per row. The byte limit bounds
  /// that text.
  SelectJsonResult SelectJson(std::string_view sql, const std::vector<std::string>& args = {}) const;
  /// Runs a read of the console (IsConsoleRead: SELECT, WITH, SHOW, EXPLAIN,
  /// DESC) as SelectData runs a SELECT: read-only, within the time and byte
  /// limits. Columns come in the statement's order with their SQL types, each
  /// row as an array of texts in that order, SQL NULL as null, a column
  /// labelled "password" masked. Rows beyond q.MaxRows are not read; the
  /// answer says it is truncated. Refusals ("该sql非查询语句", or the server's
  /// syntax error for a text it cannot parse) and database errors come back in Err.
  ConsoleResult ConsoleJson(std::string_view sql, const ConsoleQuery& q) const;
  /// Runs a read of the console (IsConsoleRead) into sink as its rows
  /// arrive, under the export's time limit instead of the query's (a slow
  /// client slows the reading) and without the row and byte limits of
  /// answers held in memory; rows beyond the export limit are not read and overflow
  /// is set. The refusal or database error is returned, empty on success.
  std::string ExportInto(std::string_view sql, const ResultSink& sink, bool& overflow) const;
  /// Stops the statement running on the connection of this pool whose id
  /// target gives (KILL QUERY), through another connection of the pool.
  /// target is called once that other connection is held, and its lock is
  /// kept while the statement is stopped; a target without an id stops
  /// nothing. The database's error is returned, empty on success.
  std::string KillQuery(
      const std::function<std::pair<std::unique_lock<std::mutex>, std::optional<std::uint64_t>>()>& target) const;
  /// Tables of the connected schema (tableName, engine, tableComment,
  /// createTime); nullopt when the query fails or the type is not "mysql".
  std::optional<std::vector<Row>> GetTableMetedatas() const;
  /// Columns of one table of the connected schema in their order (columnName,
  /// columnType, columnComment, columnKey, extra); the name is a bound value.
  /// nullopt when the query fails or the type is not "mysql".
  std::optional<std::vector<Row>> GetColumnMetadatas(const std::string& tableName) const;
  /// The columns of every table and view of the connected schema in one
  /// query (tableName, columnName, columnComment, ordinalPosition): each table
  /// first in a row with an empty columnName, then its columns in their order.
  /// The row limit does not apply (the schema bounds them), the byte limit does.
  /// nullopt when the query fails or the type is not "mysql".
  std::optional<std::vector<Row>> GetSchemaColumnMetadatas() const;
  /// GetTableMetedatas and GetColumnMetadatas as the JSON text of their rows, written while they arrive.
  std::optional<utils::ChunkedText> TableMetadataJson() const;
  std::optional<utils::ChunkedText> ColumnMetadataJson(const std::string& tableName) const;
  /// Runs any statement as it is, read-write and without the row limit; the
  /// session's statement time limit applies (on MySQL servers to SELECT only).
  ExecResult Exec(std::string_view sql) const;
  /// Closes the pool and removes this instance from dbCache.
  void Close();

 private:
  /// How selectInto runs a statement.
  struct Run {
    bool (*Accepts)(std::string_view text);  // the statement check
    bool SyntaxOfRefused = false;  // a refused statement the server cannot parse answers its syntax error
    /// Rows beyond this many end the reading and set Truncated; 0: rows beyond
    /// the row limit raise a BizError.
    std::int64_t TruncateAfter = 0;
    bool Truncated = false;
    std::function<void(std::optional<std::uint64_t>)> OnConnection = {};
    /// The statement's time limit in place of the pool's (0: none).
    std::optional<std::int64_t> TimeoutSeconds = std::nullopt;
  };
  /// Runs SelectData's statement into sink (OnRow returns true) under limits;
  /// answerBytes tells the size of what sink holds so far. The refusal or
  /// database error is returned, empty on success.
  std::string selectInto(std::string_view sql, const std::vector<std::string>& args, const ResultSink& sink,
                         const QueryLimits& limits, const std::function<std::size_t()>& answerBytes, Run& run) const;
  /// SelectData under limits.
  SelectResult selectRows(std::string_view sql, const std::vector<std::string>& args, const QueryLimits& limits) const;

  std::unique_ptr<ConnPool> db_;
  const QueryLimits limits_;
};

/// Appends a value of a console answer as JSON: a masked one as "******",
/// SQL NULL as null, any other as a string.
void AppendJsonCell(std::string& out, const Cell& cell, bool masked);

/// Loads the Db record of an id; nullopt when there is none.
using DbInfoLoader = std::function<std::optional<entity::Db>(std::uint64_t id)>;

/// The instance of Db id: the cached one, else opened from getDbInfo(id) and
/// cached (id 0 always opens a fresh, uncached instance). Concurrent first
/// requests for one id share one opening. Raises BizError "数据库信息不存在",
/// "Open <type> failed, err:...\n" (type other than "mysql") or
/// "数据库连接失败: <error>" (first connection refused). limits apply to
/// instances opened by this call.
std::shared_ptr<DbInstance> GetDbInstance(std::uint64_t id, const DbInfoLoader& getDbInfo,
                                          const QueryLimits& limits = {});

/// Removes the cached instance of id, if any. Its pool closes with its
/// connections as soon as the requests still using it are done (at once when
/// there are none); they finish on the old settings. The next GetDbInstance
/// opens the database anew from its current record.
void DropDbInstance(std::uint64_t id);

}  // namespace db
