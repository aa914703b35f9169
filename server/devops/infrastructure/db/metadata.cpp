// Table and column metadata of a managed database, read from information_schema.
#include "base/global/global.hpp"
#include "base/logger/logger.hpp"
#include "server/devops/infrastructure/db/db.hpp"

namespace db {

namespace {

constexpr const char* kTablesSql =
    "SELECT table_name tableName, engine, table_comment tableComment, \n"
    "\tcreate_time createTime from information_schema.tables\n"
    "\tWHERE table_schema = (SELECT database())";

constexpr const char* kColumnsSql =
    "SELECT column_name columnName, column_type columnType, column_comment columnComment, \n"
    "\tcolumn_key columnKey, extra from information_schema.columns\n"
    "\tWHERE table_name = ? AND table_schema = (SELECT database()) order by ordinal_position";

// Every table (a row without a column name, so that a table whose columns
// cannot be read is listed too) followed by its columns. Two scans in one
// statement: a join of the two views is slow on large schemas.
constexpr const char* kSchemaColumnsSql =
    "SELECT table_name tableName, '' columnName, '' columnComment, 0 ordinalPosition \n"
    "\tfrom information_schema.tables WHERE table_schema = (SELECT database())\n"
    "UNION ALL SELECT table_name, column_name, column_comment, ordinal_position \n"
    "\tfrom information_schema.columns WHERE table_schema = (SELECT database())\n"
    "\torder by tableName, ordinalPosition";

// Metadata failures are not the operator's concern: no rows, and a line in the log.
std::optional<std::vector<Row>> rowsOrNothing(SelectResult r, const char* what) {
  if (!r.Err.empty()) {
    global::Log->Warn(std::string(what) + ": " + r.Err);
    return std::nullopt;
  }
  return std::move(r.Rows);
}

std::optional<utils::ChunkedText> textOrNothing(SelectJsonResult r, const char* what) {
  if (!r.Err.empty()) {
    global::Log->Warn(std::string(what) + ": " + r.Err);
    return std::nullopt;
  }
  return std::move(r.Json);
}

constexpr const char* kTablesFailed = "读取表信息失败";
constexpr const char* kColumnsFailed = "读取列信息失败";

}  // namespace

std::optional<std::vector<Row>> DbInstance::GetTableMetedatas() const {
  if (Type != "mysql") return std::nullopt;
  return rowsOrNothing(SelectData(kTablesSql), kTablesFailed);
}

std::optional<std::vector<Row>> DbInstance::GetColumnMetadatas(const std::string& tableName) const {
  if (Type != "mysql") return std::nullopt;
  return rowsOrNothing(SelectData(kColumnsSql, {tableName}), kColumnsFailed);
}

std::optional<std::vector<Row>> DbInstance::GetSchemaColumnMetadatas() const {
  if (Type != "mysql") return std::nullopt;
  QueryLimits limits = limits_;
  limits.MaxRows = 0;
  return rowsOrNothing(selectRows(kSchemaColumnsSql, {}, limits), kColumnsFailed);
}

std::optional<utils::ChunkedText> DbInstance::TableMetadataJson() const {
  if (Type != "mysql") return std::nullopt;
  return textOrNothing(SelectJson(kTablesSql), kTablesFailed);
}

std::optional<utils::ChunkedText> DbInstance::ColumnMetadataJson(const std::string& tableName) const {
  if (Type != "mysql") return std::nullopt;
  return textOrNothing(SelectJson(kColumnsSql, {tableName}), kColumnsFailed);
}

}  // namespace db
