#pragma once
// The private MariaDB of the test run, reached with the mariadb command-line
// client (settings from KORVANE_TEST_MYSQL_*).
#include <string>

namespace testsupport {

struct MysqlSettings {
  std::string Host, Port, User, Password, Dir;
  /// Reads the environment; throws when the test run did not start MariaDB.
  static MysqlSettings FromEnv();
};

/// Runs SQL text (several statements allowed) and returns the tab-separated
/// rows without headers; throws with the client's message on failure.
std::string Sql(const MysqlSettings& s, const std::string& db, const std::string& text);

/// A schema of its own loaded with db/schema.sql, dropped by the destructor.
class TestSchema {
 public:
  explicit TestSchema(const std::string& prefix);
  ~TestSchema();
  TestSchema(const TestSchema&) = delete;
  TestSchema& operator=(const TestSchema&) = delete;
  const std::string& Name() const { return name_; }
  const MysqlSettings& Settings() const { return settings_; }
  std::string Sql(const std::string& text) const { return testsupport::Sql(settings_, name_, text); }

 private:
  MysqlSettings settings_;
  std::string name_;
};

/// Restarts the private MariaDB server (same port and data).
void RestartMysql(const MysqlSettings& s);

}  // namespace testsupport
