/*
 * Talks to the test MariaDB through the C client library and turns its failures into exceptions.
 * RunSql and QueryScalar open a connection per call, so session state such as variables, temporary
 * tables or named locks does not carry over to the next call. TestSchema and ServerGate each keep
 * one connection open instead: the first to count the connections to its schema, the second
 * because a named lock lives as long as its session.
 */
#include "tests/support/mysql_env.hpp"

#include "base/mysqlx/mysqlx.hpp"
#include "base/starter/schema_migrations.hpp"

#include <mysql.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {
namespace {

std::string requireVar(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0')
    throw std::runtime_error(std::string(name) +
                             " is not set: start the test server with scripts/mariadb.sh start DIR and run "
                             "eval \"$(scripts/mariadb.sh env DIR)\" before the tests");
  return v;
}

using Connection = mysqlx::Conn;

Connection connect(const MysqlEnv& env, const std::string& schema) {
  mysqlx::EnterThread();
  Connection c(mysql_init(nullptr));
  if (!c) throw std::runtime_error("mysql_init failed");
  // For the host name localhost the client library would otherwise pick the Unix socket and ignore
  // the port.
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(c.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(c.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(c.get(), env.Host.c_str(), env.User.c_str(), env.Password.c_str(),
                         schema.empty() ? nullptr : schema.c_str(), env.Port, nullptr, CLIENT_MULTI_STATEMENTS) == nullptr)
    throw std::runtime_error("connecting to the test MariaDB at " + env.Host + ":" + std::to_string(env.Port) +
                             " failed: " + mysql_error(c.get()));
  return c;
}

// The message is read from the handle, so m must still be open and no other call may have been
// made on it since the error.
[[noreturn]] void fail(MYSQL* m, const std::string& sql) {
  throw std::runtime_error(std::string("test SQL failed: ") + mysql_error(m) + " in: " + sql.substr(0, 200));
}

}  // namespace

MysqlEnv ReadMysqlEnv() {
  MysqlEnv env;
  env.Host = requireVar("KORVANE_TEST_MYSQL_HOST");
  env.Port = static_cast<unsigned>(std::stoul(requireVar("KORVANE_TEST_MYSQL_PORT")));
  env.User = requireVar("KORVANE_TEST_MYSQL_USER");
  env.Password = requireVar("KORVANE_TEST_MYSQL_PASSWORD");
  env.Dir = requireVar("KORVANE_TEST_MYSQL_DIR");
  return env;
}

void RunSql(const MysqlEnv& env, const std::string& schema, const std::string& sql) {
  auto c = connect(env, schema);
  if (mysql_real_query(c.get(), sql.data(), sql.size()) != 0) fail(c.get(), sql);
  // With several statements in one text, each result must be taken before the next can be read.
  // mysql_next_result gives 0 for another result, -1 for the end and a positive value when a later
  // statement failed; the statements before that one have already run. "DROP ...; CREATE ..."
  // passes twice: 0, then -1.
  for (;;) {
    const mysqlx::Result res(mysql_store_result(c.get()));
    const int next = mysql_next_result(c.get());
    if (next == -1) break;
    if (next > 0) fail(c.get(), sql);
  }
}

std::string QueryScalar(const MysqlEnv& env, const std::string& sql) {
  auto c = connect(env, "");
  if (mysql_real_query(c.get(), sql.data(), sql.size()) != 0) fail(c.get(), sql);
  mysqlx::Result res(mysql_store_result(c.get()));
  // A null result means an error or a statement that returns no rows, such as an UPDATE; both
  // throw, while an empty result set yields "".
  if (!res) fail(c.get(), sql);
  MYSQL_ROW row = mysql_fetch_row(res.get());
  if (row == nullptr || row[0] == nullptr) return "";
  return row[0];
}

std::string SchemaSql() { return starter::FreshSchemaSql(starter::BuiltInMigrations()); }

TestSchema::TestSchema(std::string_view what, bool loadTables) : TestSchema(ReadMysqlEnv(), what, loadTables) {}

// The connection that Connections polls, with the mutex that guards it: a client handle must not
// be used by two threads at once.
struct TestSchema::Monitor {
  explicit Monitor(Connection c) : conn(std::move(c)) {}
  std::mutex mu;
  Connection conn;
};

TestSchema::TestSchema(MysqlEnv env, std::string_view what, bool loadTables) : env_(std::move(env)) {
  static std::atomic<int> counter{0};
  name_ = "kt_" + std::string(what) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  RunSql(env_, "", "DROP DATABASE IF EXISTS `" + name_ + "`; CREATE DATABASE `" + name_ +
                       "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
  if (loadTables) Run(SchemaSql());
  // Connected without a default schema, so the monitor does not count itself in Connections.
  monitor_ = std::make_unique<Monitor>(connect(env_, ""));
}

TestSchema::~TestSchema() {
  try {
    RunSql(env_, "", "DROP DATABASE IF EXISTS `" + name_ + "`");
  } catch (const std::exception&) {
    // The server may be gone at the end of a failed test; the name is unique per run.
  }
}

model::DbOptions TestSchema::Options(long maxOpen, long maxIdle) const {
  model::DbOptions o;
  o.Host = env_.Host;
  o.Port = env_.Port;
  o.User = env_.User;
  o.Password = env_.Password;
  o.Schema = name_;
  o.MaxOpen = maxOpen;
  o.MaxIdle = maxIdle;
  return o;
}

void TestSchema::Run(const std::string& sql) const { RunSql(env_, name_, sql); }

struct ServerGate::Conn {
  Connection mysql;
};

// Takes the lock before the constructor returns, so statements from BlockingSql wait from then on.
// GET_LOCK gives 1 when the lock is taken, 0 after 60 seconds of waiting and NULL on an error;
// anything but 1 throws.
ServerGate::ServerGate(const MysqlEnv& env) {
  static std::atomic<int> counter{0};
  name_ = "kt_gate_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  conn_ = std::make_unique<Conn>(Conn{connect(env, "")});
  const std::string sql = "SELECT GET_LOCK('" + name_ + "', 60)";
  if (mysql_real_query(conn_->mysql.get(), sql.data(), sql.size()) != 0) fail(conn_->mysql.get(), sql);
  mysqlx::Result res(mysql_store_result(conn_->mysql.get()));
  MYSQL_ROW row = res ? mysql_fetch_row(res.get()) : nullptr;
  if (row == nullptr || row[0] == nullptr || std::string(row[0]) != "1") throw std::runtime_error("cannot take " + name_);
}

ServerGate::~ServerGate() = default;  // closing the connection frees the lock

std::string ServerGate::BlockingSql() const {
  // Each waiter frees the lock as soon as it has it, so waiters pass one after another: 1 AND 1
  // gives 1. If the gate stays shut for 60 seconds, GET_LOCK gives 0 and so does the whole
  // expression.
  return "SELECT GET_LOCK('" + name_ + "', 60) AND RELEASE_LOCK('" + name_ + "')";
}

// Ends the session that holds the lock. A second call does nothing, and BlockingSql stays usable
// because the name is kept.
void ServerGate::Open() { conn_.reset(); }

long TestSchema::Connections() const {
  // SHOW PROCESSLIST reads the list without the temporary table that a
  // select from information_schema.PROCESSLIST builds on every poll.
  static const std::string sql = "SHOW PROCESSLIST";
  // Held until the rows are counted, so that one thread's query and result are not mixed with
  // another's on the shared connection.
  std::lock_guard lock(monitor_->mu);
  MYSQL* m = monitor_->conn.get();
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) fail(m, sql);
  mysqlx::Result res(mysql_store_result(m));
  if (!res) fail(m, sql);
  long count = 0;
  while (MYSQL_ROW row = mysql_fetch_row(res.get()))
    if (row[3] != nullptr && name_ == row[3]) ++count;  // column 3: db
  return count;
}

// Puts a backslash before quotes and backslashes, so a\b'c becomes 'a\\b\'c'. This relies on the
// server reading backslash as an escape, which the SQL mode NO_BACKSLASH_ESCAPES turns off.
std::string SqlLiteral(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace testsupport
