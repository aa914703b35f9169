/*
 * Gives a test a schema of its own and an admin connection that carries its statements and
 * process-list queries. The constructor creates the schema over a short-lived connection and then
 * calls Reconnect, which sets the admin connection and its id together. Processes uses that id to
 * leave the admin connection out, and Runs, OpenConnections and WaitForConnections build on its
 * rows.
 */
#include "tests/support/managed_db_env.hpp"

#include "tests/support/db_console.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

// Tells apart environments of one process that share the same what; the pid in the name does so
// between processes.
std::atomic<int> schemaCounter{0};

}  // namespace

std::vector<SqlRow> QueryRows(db::Connection& conn, std::string_view sql) {
  std::vector<SqlRow> rows;
  const db::ResultSink sink{[](std::vector<std::string>) {},
                            [&](std::span<const db::Cell> cells) {
                              SqlRow row;
                              for (const auto& c : cells) row.push_back(c ? std::optional<std::string>(*c) : std::nullopt);
                              rows.push_back(std::move(row));
                              return true;
                            }};
  conn.Query(sql, {}, sink);
  return rows;
}

ManagedDbEnv::ManagedDbEnv(std::string_view what)
    : env_(ReadMysqlEnv()),
      schema_("kt_" + std::string(what) + "_" + std::to_string(getpid()) + "_" + std::to_string(schemaCounter++)) {
  // This connection names no database because the schema does not exist yet. The schema name goes
  // into the SQL unquoted, so what must hold only characters allowed in a bare identifier.
  auto server = db::Connection::Open(params(""));
  server->Exec("DROP DATABASE IF EXISTS " + schema_);
  server->Exec("CREATE DATABASE " + schema_ + " CHARACTER SET utf8mb4");
  Reconnect();
}

ManagedDbEnv::~ManagedDbEnv() {
  try {
    // A new connection lets the drop work even when the server was restarted and the old admin
    // connection is dead.
    Reconnect();
    admin_->Exec("DROP DATABASE IF EXISTS " + schema_);
  } catch (const std::exception&) {
    // The schema stays behind; its name is unique to this run.
  }
}

db::ConnParams ManagedDbEnv::params(std::string database) const {
  db::ConnParams p;
  p.Host = env_.Host;
  p.Port = env_.Port;
  p.Username = env_.User;
  p.Password = env_.Password;
  p.Database = std::move(database);
  return p;
}

entity::Db ManagedDbEnv::Record(std::uint64_t id) const { return MysqlRecord(env_, schema_, id, schema_); }

void ManagedDbEnv::Exec(std::string_view sql) { admin_->Exec(sql); }

std::vector<SqlRow> ManagedDbEnv::Query(std::string_view sql) { return QueryRows(*admin_, sql); }

std::string ManagedDbEnv::Value(std::string_view sql) {
  const auto rows = Query(sql);
  if (rows.size() != 1 || rows[0].size() != 1) throw std::runtime_error("expected one value from: " + std::string(sql));
  return rows[0][0].value_or("");
}

std::vector<SqlRow> ManagedDbEnv::Processes() {
  std::vector<SqlRow> mine;
  for (auto& row : Query("SHOW FULL PROCESSLIST")) {
    // Column 0 is the connection id and column 3 the default database, NULL for connections
    // without one; both compare as text.
    if (row.size() > 3 && row[3] == schema_ && row[0] != adminId_) mine.push_back(std::move(row));
  }
  return mine;
}

bool ManagedDbEnv::Runs(std::string_view text) {
  for (const auto& row : Processes()) {
    // Column 7 is the statement text and is NULL for an idle connection.
    if (row.size() > 7 && row[7] && row[7]->find(text) != std::string::npos) return true;
  }
  return false;
}

int ManagedDbEnv::OpenConnections() { return static_cast<int>(Processes().size()); }

// Counts once before looking at the clock, so even a wait of zero gives a real count. After a
// timeout the result differs from expected, which is how the caller notices.
int ManagedDbEnv::WaitForConnections(int expected, std::chrono::seconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  int n = OpenConnections();
  while (n != expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = OpenConnections();
  }
  return n;
}

void ManagedDbEnv::Reconnect() {
  admin_ = db::Connection::Open(params(schema_));
  // Must follow the replacement of admin_, since Value asks on that connection; with a stale id,
  // Processes would count the admin connection as one of the test's.
  adminId_ = Value("SELECT CONNECTION_ID()");
}

}  // namespace testsupport
