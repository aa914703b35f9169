/*
 * Brings a database from its recorded version to the newest step, and can write the same steps out
 * as one SQL script. MigrateSchema connects, takes the named lock, makes the version table if
 * needed, reads the highest version recorded, then runs and records each later step. The lock is
 * held until it returns, so no other instance taking that lock can act between the reading of the
 * version and the last step. SplitStatements and recordSql serve both ways, which keeps the script
 * and the live upgrade alike.
 */
#include "base/starter/schema_migrations.hpp"

#include "base/model/db_error.hpp"
#include "base/model/db_options.hpp"
#include "base/mysqlx/mysqlx.hpp"
#include "base/utils/sql_tokens.hpp"

#include <mysql.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace starter {

namespace {

constexpr std::string_view kVersionTable =
    "CREATE TABLE IF NOT EXISTS t_schema_version (\n"
    "  version INT UNSIGNED NOT NULL PRIMARY KEY COMMENT 'number of the step',\n"
    "  name VARCHAR(128) NOT NULL COMMENT 'name of the step',\n"
    "  applied_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='steps of the console''s tables applied'";

// Step names come from file names (letters, digits, _), so they need no escaping.
std::string recordSql(const Migration& m) {
  return fmt::format("INSERT INTO t_schema_version (version, name) VALUES ({}, '{}')", m.Version, m.Name);
}

void run(st_mysql* c, std::string_view sql) {
  mysqlx::Check<model::DbError>(mysql_real_query(c, sql.data(), sql.size()) != 0, c);
  // A statement that yields rows (SELECT GET_LOCK) is read to its end.
  mysqlx::Result res(mysql_store_result(c));
  // A null result is normal for a statement without rows; it is a failure only when the statement
  // has columns to return.
  mysqlx::Check<model::DbError>(!res && mysql_field_count(c) != 0, c);
}

// The first column of the first row, or -1 when it is NULL.
long long scalar(st_mysql* c, std::string_view sql) {
  mysqlx::Check<model::DbError>(mysql_real_query(c, sql.data(), sql.size()) != 0, c);
  mysqlx::Result res(mysql_store_result(c));
  mysqlx::Check<model::DbError>(!res, c);
  MYSQL_ROW row = mysql_fetch_row(res.get());
  // MAX over an empty table yields one row holding NULL, so this case is met on every new
  // database.
  if (row == nullptr || row[0] == nullptr) return -1;
  return std::stoll(row[0]);
}

}  // namespace

int LatestSchemaVersion() {
  const auto steps = BuiltInMigrations();
  return steps.empty() ? 0 : steps.back().Version;
}

SchemaTooNew::SchemaTooNew(int database, int known)
    : RefusedStart(fmt::format(
          "数据库表结构的版本 {} 比本程序认识的版本 {} 新 (由更新的版本升级过), 拒绝启动: 请安装不低于升级时的版本, "
          "或恢复升级前的数据库备份",
          database, known)),
      Database(database),
      Known(known) {}

// Cuts at the semicolons that the tokenizer reports as symbols; words tells whether a token came
// since the last cut. "A; ;B" gives "A" and "B", as nothing stands between the two semicolons. The
// pieces are views into sql, which must outlive them.
std::vector<std::string_view> SplitStatements(std::string_view sql) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool words = false;
  for (const auto& t : utils::SqlTokens(sql)) {
    if (t.Kind == utils::SqlTokenKind::Symbol && t.Text == ";") {
      // The offset is a pointer difference, so the token's text must be a view into sql and not a
      // copy.
      const auto at = static_cast<std::size_t>(t.Text.data() - sql.data());
      if (words) out.push_back(sql.substr(start, at - start));
      start = at + 1;
      words = false;
    } else {
      words = true;
    }
  }
  if (words) out.push_back(sql.substr(start));
  return out;
}

std::string SchemaLockName(std::string_view schema) {
  // Lock names are server-wide: the schema's name makes it this database's.
  std::string lock = "korvane.schema.";
  // The prefix has 15 characters, so a name has at most 55, within MySQL's limit of 64. A schema
  // my-app gives korvane.schema.my_app; with quotes replaced too, the name can stand inside an SQL
  // literal.
  for (const char ch : schema.substr(0, 40)) lock += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return lock;
}

MigrationOutcome MigrateSchema(const model::DbOptions& o, std::span<const Migration> steps,
                               unsigned lockWaitSeconds) {
  const auto conn = mysqlx::Connect<model::DbError>({.Host = o.Host, .Port = o.Port, .User = o.User,
                                                     .Password = o.Password, .Schema = o.Schema,
                                                     .Charset = o.Charset,
                                                     .ConnectTimeoutSeconds = o.ConnectTimeoutSeconds});
  st_mysql* c = conn.get();
  const std::string lock = SchemaLockName(o.Schema);
  // GET_LOCK gives 1 when granted, 0 after the wait ran out and NULL on an error, which scalar
  // turns into -1.
  if (scalar(c, fmt::format("SELECT GET_LOCK('{}', {})", lock, lockWaitSeconds)) != 1)
    throw model::DbError(fmt::format("另一个实例正在升级数据库表结构, {} 秒内未等到锁 {}", lockWaitSeconds, lock));
  // The lock ends with the connection too, on every way out.
  struct Release {
    st_mysql* c;
    std::string lock;
    // Runs before conn closes, since release is declared after it. The result is ignored because a
    // destructor must not throw.
    ~Release() {
      const std::string sql = "DO RELEASE_LOCK('" + lock + "')";
      mysql_real_query(c, sql.data(), sql.size());
    }
  } release{c, lock};

  run(c, kVersionTable);
  MigrationOutcome outcome;
  // An empty table gives -1 here, which becomes version 0.
  outcome.From = static_cast<int>(std::max(0LL, scalar(c, "SELECT MAX(version) FROM t_schema_version")));
  const int known = steps.empty() ? 0 : steps.back().Version;
  if (outcome.From > known) throw SchemaTooNew(outcome.From, known);
  outcome.To = outcome.From;
  for (const auto& step : steps) {
    // With version 2 found and steps 1 to 4 known, 3 and 4 run and To ends at 4.
    if (step.Version <= outcome.From) continue;
    for (const auto statement : SplitStatements(step.Sql)) {
      try {
        run(c, statement);
      } catch (const model::DbError& e) {
        throw model::DbError(fmt::format("数据库表结构第 {} 步 ({}) 失败: {}", step.Version, step.Name, e.what()),
                             e.Code());
      }
    }
    // Written after the step's last statement, so a step that fails midway has no row and starts
    // again from its first statement next time.
    run(c, recordSql(step));
    outcome.To = step.Version;
  }
  return outcome;
}

// The version table comes first because the INSERT after each step needs it.
std::string FreshSchemaSql(std::span<const Migration> steps) {
  std::string sql = std::string(kVersionTable) + ";\n";
  for (const auto& step : steps) {
    sql += fmt::format("-- {:04}_{}\n", step.Version, step.Name);
    for (const auto statement : SplitStatements(step.Sql)) sql.append(statement).append(";\n");
    sql += recordSql(step) + ";\n";
  }
  return sql;
}

}  // namespace starter
