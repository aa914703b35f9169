// The console's tables brought to the binary's version: a fresh database, one
// made before the version table existed (its data kept), several instances
// starting together on one old database (each step once), and a database
// newer than the binary (start-up refused with its own exit status).
#include "base/model/db.hpp"
#include "base/model/db_error.hpp"
#include "base/mysqlx/mysqlx.hpp"
#include "base/starter/schema_migrations.hpp"
#include "base/utils/secret_box.hpp"
#include "tests/support/mysql_env.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/slack.hpp"

#include <gtest/gtest.h>
#include <mysql.h>

#include <fmt/format.h>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

const char* kSecretKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// A machine password sealed as the console seals them, made once.
const std::string& sealedPassword() {
  static const std::string sealed = utils::Encrypt(kSecretKey, "machine-password");
  return sealed;
}

std::shared_ptr<model::Db> open(const TestSchema& s) { return model::Db::Open(s.Options(2, 2)); }

std::string text(const model::SqlValue& v) { return model::detail::SqlToString(v, "value"); }

std::string scalar(const TestSchema& s, const std::string& sql) { return text(open(s)->Query(sql).Rows.at(0).at(0)); }

/// Every table's SHOW CREATE TABLE, its AUTO_INCREMENT counter left out.
std::map<std::string, std::string> tables(const TestSchema& s) {
  const auto db = open(s);
  std::map<std::string, std::string> out;
  for (const auto& row : db->Query("SHOW TABLES").Rows) {
    const auto name = text(row.at(0));
    const auto create = text(db->Query("SHOW CREATE TABLE `" + name + "`").Rows.at(0).at(1));
    out[name] = std::regex_replace(create, std::regex(R"( AUTO_INCREMENT=\d+)"), "");
  }
  return out;
}

/// The tables of a database made by the code before the version table: the
/// baseline file as it is loaded by a command-line client, and some data.
void loadPreVersionDatabase(const TestSchema& s) {
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/db/migrations/0001_baseline.sql");
  std::ostringstream sql;
  sql << in.rdbuf();
  s.Run(sql.str());
  s.Run("INSERT INTO t_account (id, username, password, status) VALUES (7, 'kept', MD5('pw'), 1);"
        "INSERT INTO t_machine (id, name, ip, username, password) VALUES (3, 'host-a', '10.0.0.1', 'root', " +
        SqlLiteral(sealedPassword()) +
        ");"
        "INSERT INTO t_op_log (create_time, account_id, account_name, description) VALUES (NOW(6), 7, 'kept', 'before')");
}

std::string keptData(const TestSchema& s) {
  return scalar(s, "SELECT CONCAT_WS('|', (SELECT username FROM t_account WHERE id = 7), "
                   "(SELECT CONCAT(name, ip, password) FROM t_machine WHERE id = 3), "
                   "(SELECT COUNT(*) FROM t_op_log WHERE description = 'before'))");
}
std::string expectedData() { return "kept|host-a10.0.0.1" + sealedPassword() + "|1"; }

std::string versionRows(const TestSchema& s) {
  return scalar(s, "SELECT COALESCE(GROUP_CONCAT(CONCAT(version, ':', name) ORDER BY version), '') FROM t_schema_version");
}

std::string builtInRows() {
  std::string rows;
  for (const auto& m : starter::BuiltInMigrations()) rows += fmt::format("{}{}:{}", rows.empty() ? "" : ",", m.Version, m.Name);
  return rows;
}

/// The schema's migration lock, held on a connection of the test's own.
class HeldLock {
 public:
  explicit HeldLock(const TestSchema& s) : s_(s) {
    const auto& e = s.Env();
    conn_ = mysqlx::Connect<model::DbError>({.Host = e.Host, .Port = e.Port, .User = e.User, .Password = e.Password});
    run("SELECT GET_LOCK('" + starter::SchemaLockName(s.Name()) + "', 10)");
  }
  /// Waits until n connections of the schema wait for a named lock.
  bool WaitForWaiters(int n) const {
    const auto until = std::chrono::steady_clock::now() + Slackened(60s);
    const auto sql = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + s_.Name() +
                     "' AND STATE = 'User lock'";
    while (std::chrono::steady_clock::now() < until) {
      if (QueryScalar(s_.Env(), sql) == std::to_string(n)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void Release() { run("DO RELEASE_LOCK('" + starter::SchemaLockName(s_.Name()) + "')"); }

 private:
  void run(const std::string& sql) {
    ASSERT_EQ(mysql_real_query(conn_.get(), sql.data(), sql.size()), 0) << mysql_error(conn_.get());
    mysqlx::Result res(mysql_store_result(conn_.get()));
  }
  const TestSchema& s_;
  mysqlx::Conn conn_;
};

/// A console configuration on the schema s.
std::string configFor(const TestSchema& s) {
  const auto& e = s.Env();
  return fmt::format("server:\n  port: 0\n  jwt-key: migrations-test-key\n"
                     "  secret-key: {}\n"
                     "mysql:\n  host: {}:{}\n  username: {}\n  password: {}\n  db-name: {}\n",
                     kSecretKey, e.Host, e.Port, e.User, e.Password, s.Name());
}

TEST(SchemaMigrations, FreshDatabaseReachesTheLatestVersion) {
  TestSchema fresh("mig_fresh", false);
  const auto first = starter::MigrateSchema(fresh.Options(), starter::BuiltInMigrations());
  EXPECT_EQ(first.From, 0);
  EXPECT_EQ(first.To, starter::LatestSchemaVersion());
  EXPECT_EQ(versionRows(fresh), builtInRows());
  const auto again = starter::MigrateSchema(fresh.Options(), starter::BuiltInMigrations());
  EXPECT_EQ(again.From, starter::LatestSchemaVersion());
  EXPECT_EQ(again.To, starter::LatestSchemaVersion());
  EXPECT_EQ(versionRows(fresh), builtInRows());

  // The SQL that scripts and tests load for a fresh database makes the same
  // tables, table by table.
  TestSchema loaded("mig_loaded", true);
  EXPECT_EQ(versionRows(loaded), builtInRows());
  const auto a = tables(fresh), b = tables(loaded);
  EXPECT_GT(a.size(), 10u);
  EXPECT_EQ(a, b);
}

TEST(SchemaMigrations, PreVersionDatabaseIsUpgradedAndKeepsItsData) {
  TestSchema old("mig_old", false);
  loadPreVersionDatabase(old);
  // An older installation still lacked the newest tables and columns.
  old.Run("DROP TABLE t_terminal_session; ALTER TABLE t_machine DROP COLUMN tag");
  ASSERT_EQ(keptData(old), expectedData());
  const auto outcome = starter::MigrateSchema(old.Options(), starter::BuiltInMigrations());
  EXPECT_EQ(outcome.From, 0);
  EXPECT_EQ(outcome.To, starter::LatestSchemaVersion());
  EXPECT_EQ(versionRows(old), builtInRows());
  EXPECT_EQ(keptData(old), expectedData());
  TestSchema reference("mig_ref", true);
  EXPECT_EQ(tables(old), tables(reference));
}

/// Runners that start together wait for the one holding the lock; each step,
/// here one that fails when it runs twice and counts its runs, runs once.
TEST(SchemaMigrations, RunnersStartingTogetherApplyEachStepOnce) {
  TestSchema old("mig_race", false);
  loadPreVersionDatabase(old);
  std::vector<starter::Migration> steps(starter::BuiltInMigrations().begin(), starter::BuiltInMigrations().end());
  const int probe = starter::LatestSchemaVersion() + 1;
  steps.push_back({probe, "probe",
                   "ALTER TABLE t_account ADD COLUMN probe INT NOT NULL DEFAULT 0;\n"
                   "UPDATE t_account SET probe = probe + 1;"});
  constexpr int kRunners = 4;
  HeldLock lock(old);
  std::vector<std::optional<starter::MigrationOutcome>> outcomes(kRunners);
  std::vector<std::string> errors(kRunners);
  std::vector<std::thread> runners;
  for (int i = 0; i < kRunners; ++i) {
    runners.emplace_back([&, i] {
      try {
        outcomes[i] = starter::MigrateSchema(old.Options(), steps);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  const bool waiting = lock.WaitForWaiters(kRunners);
  lock.Release();
  for (auto& t : runners) t.join();
  ASSERT_TRUE(waiting) << "the runners did not all wait for the lock";
  int upgraded = 0;
  for (int i = 0; i < kRunners; ++i) {
    ASSERT_TRUE(outcomes[i].has_value()) << errors[i];
    EXPECT_EQ(outcomes[i]->To, probe);
    if (outcomes[i]->From == 0) ++upgraded;
    else EXPECT_EQ(outcomes[i]->From, probe);
  }
  EXPECT_EQ(upgraded, 1);
  EXPECT_EQ(versionRows(old), builtInRows() + fmt::format(",{}:probe", probe));
  EXPECT_EQ(scalar(old, "SELECT GROUP_CONCAT(DISTINCT probe) FROM t_account"), "1");
  EXPECT_EQ(keptData(old), expectedData());
}

/// Two consoles started together on one old database: both serve, the
/// steps are recorded once, one of them upgraded and the other found the
/// latest version.
TEST(SchemaMigrations, ConsolesStartingTogetherUpgradeOnce) {
  TestSchema old("mig_two", false);
  loadPreVersionDatabase(old);
  TempDir dir("kv-mig-two");
  dir.Write("config.yml", configFor(old));
  HeldLock lock(old);
  ServerProcess a(ConsoleBinary(), {"-e", "config.yml"}, dir.Path());
  ServerProcess b(ConsoleBinary(), {"-e", "config.yml"}, dir.Path());
  const bool waiting = lock.WaitForWaiters(2);
  lock.Release();
  ASSERT_TRUE(waiting) << a.Stderr() << b.Stderr();
  ASSERT_TRUE(a.WaitForListening(Slackened(60s))) << a.Stderr();
  ASSERT_TRUE(b.WaitForListening(Slackened(60s))) << b.Stderr();
  const auto upgradedLine = fmt::format("数据库表结构已从版本 0 升级到 {}", starter::LatestSchemaVersion());
  const auto currentLine = fmt::format("数据库表结构已是版本 {}", starter::LatestSchemaVersion());
  const auto has = [](const ServerProcess& p, const std::string& t) { return p.Stderr().find(t) != std::string::npos; };
  EXPECT_NE(has(a, upgradedLine), has(b, upgradedLine)) << a.Stderr() << b.Stderr();
  EXPECT_NE(has(a, currentLine), has(b, currentLine)) << a.Stderr() << b.Stderr();
  EXPECT_EQ(versionRows(old), builtInRows());
  EXPECT_EQ(keptData(old), expectedData());
}

TEST(SchemaMigrations, NewerDatabaseIsRefused) {
  TestSchema newer("mig_newer", true);
  const int latest = starter::LatestSchemaVersion();
  newer.Run(fmt::format("INSERT INTO t_schema_version (version, name) VALUES ({}, 'from_a_newer_binary')", latest + 1));
  const auto before = tables(newer);
  try {
    starter::MigrateSchema(newer.Options(), starter::BuiltInMigrations());
    ADD_FAILURE() << "a newer database was migrated";
  } catch (const starter::SchemaTooNew& e) {
    EXPECT_EQ(e.Database, latest + 1);
    EXPECT_EQ(e.Known, latest);
  }
  EXPECT_EQ(tables(newer), before);

  TempDir dir("kv-mig-newer");
  dir.Write("config.yml", configFor(newer));
  const auto message = fmt::format("数据库表结构的版本 {} 比本程序认识的版本 {} 新", latest + 1, latest);
  for (const auto& args : std::vector<std::vector<std::string>>{{"-e", "config.yml"}, {"-e", "config.yml", "-migrate"}}) {
    SCOPED_TRACE(args.size());
    ServerProcess p(ConsoleBinary(), args, dir.Path());
    EXPECT_EQ(p.Wait(Slackened(60s)), 3) << p.Stderr();
    EXPECT_NE(p.Stderr().find(message), std::string::npos) << p.Stderr();
  }
  EXPECT_EQ(tables(newer), before);
}

/// The -migrate task brings an old database to the version and ends.
TEST(SchemaMigrations, MigrateTaskEnds) {
  TestSchema old("mig_task", false);
  loadPreVersionDatabase(old);
  TempDir dir("kv-mig-task");
  dir.Write("config.yml", configFor(old));
  ServerProcess p(ConsoleBinary(), {"-e", "config.yml", "-migrate"}, dir.Path());
  EXPECT_EQ(p.Wait(Slackened(60s)), 0) << p.Stderr();
  EXPECT_EQ(versionRows(old), builtInRows());
  EXPECT_EQ(keptData(old), expectedData());
}

}  // namespace
