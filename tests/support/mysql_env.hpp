#pragma once
// The test MariaDB server (KORVANE_TEST_MYSQL_* from `scripts/mariadb.sh env
// DIR`) and throw-away schemas on it.
#include "base/model/db_options.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace testsupport {

struct MysqlEnv {
  std::string Host;
  unsigned Port = 0;
  std::string User;
  std::string Password;
  std::string Dir;  // the server's directory, for scripts/mariadb.sh
};

/// Reads the KORVANE_TEST_MYSQL_* variables; throws std::runtime_error naming
/// the first one missing and how to set them.
MysqlEnv ReadMysqlEnv();

/// Runs SQL text (several statements allowed) on a connection of its own,
/// in `schema` when it is not empty. Throws std::runtime_error.
void RunSql(const MysqlEnv& env, const std::string& schema, const std::string& sql);

/// The first column of the first row of a query, as text ("" for NULL or no
/// row), on a connection of its own without a default schema.
std::string QueryScalar(const MysqlEnv& env, const std::string& sql);

/// A schema named kt_<what>_<pid>_<n>, created on construction (with the
/// console's tables at the latest schema version when asked) and dropped on destruction.
class TestSchema {
 public:
  explicit TestSchema(std::string_view what, bool loadTables = true);
  explicit TestSchema(MysqlEnv env, std::string_view what, bool loadTables = true);
  ~TestSchema();
  TestSchema(const TestSchema&) = delete;
  TestSchema& operator=(const TestSchema&) = delete;

  const std::string& Name() const { return name_; }
  const MysqlEnv& Env() const { return env_; }
  /// Connection settings for a handle on this schema.
  model::DbOptions Options(long maxOpen = 0, long maxIdle = 0) const;
  /// RunSql in this schema.
  void Run(const std::string& sql) const;
  /// Connections of the server whose default schema is this one, counted
  /// from SHOW PROCESSLIST on a connection of the schema's own (safe to call
  /// from several threads).
  long Connections() const;

 private:
  struct Monitor;
  MysqlEnv env_;
  std::string name_;
  std::unique_ptr<Monitor> monitor_;
};

/// A named lock held on a connection of its own: statements of BlockingSql
/// wait inside the server until Open, so a test can keep connections busy.
class ServerGate {
 public:
  explicit ServerGate(const MysqlEnv& env);
  ~ServerGate();
  ServerGate(const ServerGate&) = delete;
  ServerGate& operator=(const ServerGate&) = delete;

  /// Waits for the gate, then yields one row with the value 1.
  std::string BlockingSql() const;
  /// Lets every waiting and later statement through.
  void Open();

 private:
  struct Conn;
  std::unique_ptr<Conn> conn_;
  std::string name_;
};

/// A quoted SQL text literal for statements that tests write by hand.
std::string SqlLiteral(std::string_view s);

/// The SQL of a fresh database at the binary's latest schema version.
std::string SchemaSql();

}  // namespace testsupport
