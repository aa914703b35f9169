#pragma once
// A managed database for tests: a schema of its own on the private MariaDB
// named by KORVANE_TEST_MYSQL_HOST/PORT/USER/PASSWORD/DIR, created on
// construction and dropped on destruction, plus an admin connection to it.
#include "server/devops/domain/entity/db.hpp"
#include "server/devops/infrastructure/db/connection.hpp"
#include "tests/support/mysql_env.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

/// One result row; nullopt for SQL NULL.
using SqlRow = std::vector<std::optional<std::string>>;

/// All rows of a query on conn.
std::vector<SqlRow> QueryRows(db::Connection& conn, std::string_view sql);

class ManagedDbEnv {
 public:
  /// Creates schema "kt_<what>_<pid>_<n>". Throws with a clear message when a
  /// KORVANE_TEST_MYSQL_* variable is missing or the server cannot be reached.
  explicit ManagedDbEnv(std::string_view what);
  ~ManagedDbEnv();
  ManagedDbEnv(const ManagedDbEnv&) = delete;
  ManagedDbEnv& operator=(const ManagedDbEnv&) = delete;

  const std::string& Schema() const { return schema_; }
  /// The private server's directory (for scripts/mariadb.sh restart).
  const std::string& Dir() const { return env_.Dir; }
  /// A mysql record for the schema with the test account's credentials.
  entity::Db Record(std::uint64_t id) const;

  /// Runs a statement on the admin connection (default schema: Schema()).
  void Exec(std::string_view sql);
  /// Rows of a query on the admin connection.
  std::vector<SqlRow> Query(std::string_view sql);
  /// The one value of a one-row, one-column query ("" for NULL).
  std::string Value(std::string_view sql);
  /// The server's process list rows (Id, User, Host, db, Command, Time, State,
  /// Info, ...) of connections to Schema(), the admin one excluded. Read with
  /// SHOW FULL PROCESSLIST: polling information_schema.PROCESSLIST while
  /// connections come and go has crashed MariaDB 10.11 here.
  std::vector<SqlRow> Processes();
  /// Whether a connection of Processes() runs a statement containing text.
  bool Runs(std::string_view text);
  /// The number of Processes().
  int OpenConnections();
  /// Polls OpenConnections() until it equals expected or the wait ends; returns the last count.
  int WaitForConnections(int expected, std::chrono::seconds wait = std::chrono::seconds(10));
  /// Replaces the admin connection by a fresh one (after the server restarted).
  void Reconnect();

 private:
  db::ConnParams params(std::string database) const;

  MysqlEnv env_;
  std::string schema_;
  std::unique_ptr<db::Connection> admin_;
  std::string adminId_;  // connection id of admin_
};

}  // namespace testsupport
