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

// Every table with its columns; the join keeps a table whose columns cannot be read.
constexpr const char* kSchemaColumnsSql =
    "SELECT t.table_name tableName, c.column_name columnName, c.column_comment columnComment \n"
    "\tfrom information_schema.tables t LEFT JOIN information_schema.columns c\n"
    "\tON c.table_schema = t.table_schema AND c.table_name = t.table_name\n"
    "\tWHERE t.table_schema = (SELECT database()) order by t.table_name, c.ordinal_position";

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
