/*
 * Wraps one client connection to a MySQL or MariaDB server: it opens the session, sends statements
 * and streams the rows of a result into a sink. Text without arguments is sent as it is, text with
 * arguments goes through a prepared statement, and both forms announce the columns before the
 * first row. The session's time limit is kept as a statement, which Exec and Query send again if a
 * reset dropped it. Errors of the client library end in raise, which marks the connection broken
 * when the link is lost; the cleanup steps then send nothing more.
 */
#include "server/devops/infrastructure/db/connection.hpp"

#include "server/devops/infrastructure/db/sql_error.hpp"

#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>

namespace db {

namespace {

// Copies the labels by their length, because the field array belongs to res and goes away with it.
std::vector<std::string> labelsOf(MYSQL_RES* res) {
  const unsigned n = mysql_num_fields(res);
  const MYSQL_FIELD* fields = mysql_fetch_fields(res);
  std::vector<std::string> labels;
  labels.reserve(n);
  for (unsigned i = 0; i < n; ++i) labels.emplace_back(fields[i].name, fields[i].name_length);
  return labels;
}

// The SQL name of a column's type as the server declares it; text and blob
// columns are told apart by the binary character set (63).
std::string typeName(const MYSQL_FIELD& f) {
  const bool binary = f.charsetnr == 63;
  const bool isUnsigned = (f.flags & UNSIGNED_FLAG) != 0;
  // Adds the sign to a numeric name: an unsigned MYSQL_TYPE_LONG becomes "INT UNSIGNED", a signed
  // one "INT".
  const auto number = [&](const char* name) { return std::string(name) + (isUnsigned ? " UNSIGNED" : ""); };
  switch (f.type) {
    case MYSQL_TYPE_TINY: return number("TINYINT");
    case MYSQL_TYPE_SHORT: return number("SMALLINT");
    case MYSQL_TYPE_INT24: return number("MEDIUMINT");
    case MYSQL_TYPE_LONG: return number("INT");
    case MYSQL_TYPE_LONGLONG: return number("BIGINT");
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return number("DECIMAL");
    case MYSQL_TYPE_FLOAT: return number("FLOAT");
    case MYSQL_TYPE_DOUBLE: return number("DOUBLE");
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      // The server sends ENUM and SET columns as string types, so the flags have to be asked
      // before the character set decides.
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING:
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return binary ? "BINARY" : "CHAR";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: return binary ? "BLOB" : "TEXT";
    default: return "UNKNOWN";
  }
}

}  // namespace

// Leaves the connection broken unless the result was read to its end: rows
// still on the way are not drained, the link is cut instead.
class UnreadResultGuard {
 public:
  explicit UnreadResultGuard(Connection& c) : c_(c) {}
  ~UnreadResultGuard() {
    // An exception thrown by the sink comes through here too, so a half-read result cannot leave
    // the connection looking usable.
    if (!done_) c_.abandonResult();
  }
  void Done() { done_ = true; }

 private:
  Connection& c_;
  bool done_ = false;
};

// Code 1064 with state 42000 reads "Error 1064 (42000): " followed by the server's message.
SqlError::SqlError(const mysqlx::ErrorInfo& e)
    : SqlError(e.Code, fmt::format("Error {} ({}): {}", e.Code, e.SqlState, e.Message)) {}

std::unique_ptr<Connection> Connection::Open(const ConnParams& p) {
  // ReadTimeoutSeconds limits the wait in both directions, for reads and for writes.
  auto handle = mysqlx::Connect<SqlError>({.Host = p.Host, .Port = p.Port, .UnixSocket = p.UnixSocket,
                                           .User = p.Username, .Password = p.Password, .Schema = p.Database,
                                           .ConnectTimeoutSeconds = p.ConnectTimeoutSeconds,
                                           .ReadTimeoutSeconds = p.ReadTimeoutSeconds,
                                           .WriteTimeoutSeconds = p.ReadTimeoutSeconds});
  // Taken before the handle moves into conn, which owns the session from then on.
  MYSQL* m = handle.get();
  std::unique_ptr<Connection> conn(new Connection(std::move(handle)));
  const bool mariaDb = mariadb_connection(m) != 0;
  if (p.StatementTimeoutSeconds > 0) {
    // MariaDB counts in seconds, MySQL in milliseconds: 30 becomes 30 or 30000. The factor 1000ULL
    // widens the product to 64 bits before the cap, so 5000000 s gives 5000000000 and is cut to
    // 4294967295 instead of wrapping around.
    conn->sessionSetup_ = mariaDb ? fmt::format("SET SESSION max_statement_time = {}", p.StatementTimeoutSeconds)
                                  : fmt::format("SET SESSION max_execution_time = {}",
                                                std::min<std::uint64_t>(p.StatementTimeoutSeconds * 1000ULL, 4294967295ULL));
    // setupPending_ is still false here, so Exec sends the statement once. If it fails, the
    // exception destroys conn and with it the session.
    conn->Exec(conn->sessionSetup_);
  }
  // A prefix that is not empty is also how QueryReadOnly recognises MariaDB later.
  if (mariaDb) {
    conn->readOnlyPrefix_ = p.StatementTimeoutSeconds > 0
                                ? fmt::format("SET STATEMENT tx_read_only=1, max_statement_time={} FOR ",
                                              p.StatementTimeoutSeconds)
                                : "SET STATEMENT tx_read_only=1 FOR ";
  }
  return conn;
}

Connection::~Connection() = default;

bool Connection::Alive() const { return !mysqlx::PeerClosed(mysql_.get()); }

// An ordinary error, such as an unknown table, leaves broken_ alone and the connection can take
// the next statement.
void Connection::raise(const mysqlx::ErrorInfo& e) {
  if (mysqlx::IsLinkLost(e.Code)) broken_ = true;
  throw SqlError(e);
}

void Connection::fail() { raise(mysqlx::LastError(mysql_.get())); }

void Connection::fail(MYSQL_STMT* st) { raise(mysqlx::LastError(st)); }

// mariadb_cancel makes further reads and writes on the link fail but frees nothing; the handle is
// still closed by its owner.
void Connection::abandonResult() {
  broken_ = true;
  mariadb_cancel(mysql_.get());
}

std::uint64_t Connection::ThreadId() const { return mysql_thread_id(mysql_.get()); }

// Has to run before the first row is handed over. Labels and types both follow the column order of
// the result, so a sink may pair them by index.
void Connection::announceColumns(MYSQL_RES* res, const ResultSink& sink) {
  sink.OnColumns(labelsOf(res));
  if (!sink.OnTypes) return;
  const unsigned n = mysql_num_fields(res);
  const MYSQL_FIELD* fields = mysql_fetch_fields(res);
  std::vector<std::string> types;
  types.reserve(n);
  for (unsigned i = 0; i < n; ++i) types.push_back(typeName(fields[i]));
  sink.OnTypes(std::move(types));
}

void Connection::Ping() {
  mysqlx::EnterThread();
  if (mysql_ping(mysql_.get()) != 0) fail();
}

// Reports a failure through broken_ alone, since it cannot throw; PoolSettings asks Broken() right
// afterwards to decide whether the connection is kept.
void Connection::Reset() noexcept {
  if (broken_) return;
  mysqlx::EnterThread();
  try {
    if (mysql_reset_connection(mysql_.get()) != 0) {
      broken_ = true;
      return;
    }
    // The time limit is set again by the next statement that runs under the
    // session's own limit; a MariaDB read-only query names its limit itself,
    // so a console connection that only answers those needs no extra trip.
    setupPending_ = !sessionSetup_.empty();
  } catch (const std::exception&) {
    broken_ = true;
  }
}

// Sends the text directly, because Exec calls this method first and would recurse while the flag
// is set. The flag is cleared only after success, so a failed attempt is repeated before the next
// statement.
void Connection::applySessionSetup() {
  if (!setupPending_) return;
  if (mysql_real_query(mysql_.get(), sessionSetup_.data(), sessionSetup_.size()) != 0) fail();
  setupPending_ = false;
}

// Runs from a destructor, hence no exception. After an abandoned result broken_ is already set and
// nothing is sent over the cut link.
void Connection::rollback() noexcept {
  if (!broken_ && mysql_real_query(mysql_.get(), "ROLLBACK", 8) != 0) broken_ = true;
}

std::int64_t Connection::Exec(std::string_view sql) {
  mysqlx::EnterThread();
  applySessionSetup();
  if (mysql_real_query(mysql_.get(), sql.data(), sql.size()) != 0) fail();
  // Reads the whole result into memory, so that the connection is free for its next command. A
  // null result is normal for a statement without columns; with a field count above zero it means
  // that reading failed.
  const mysqlx::Result res(mysql_store_result(mysql_.get()));
  if (!res && mysql_field_count(mysql_.get()) != 0) fail();
  return static_cast<std::int64_t>(mysql_affected_rows(mysql_.get()));
}

void Connection::Query(std::string_view sql, const std::vector<std::string>& args, const ResultSink& sink) {
  mysqlx::EnterThread();
  applySessionSetup();
  run(sql, args, sink);
}

void Connection::run(std::string_view sql, const std::vector<std::string>& args, const ResultSink& sink) {
  if (args.empty()) {
    queryText(sql, sink);
  } else {
    queryPrepared(sql, args, sink);
  }
}

void Connection::QueryReadOnly(std::string_view sql, const std::vector<std::string>& args, const ResultSink& sink,
                               std::optional<std::int64_t> timeoutSeconds) {
  constexpr std::int64_t year = 365LL * 24 * 3600;  // the largest limit MariaDB accepts
  // A negative limit becomes 0, which stands for no limit.
  if (timeoutSeconds) timeoutSeconds = std::clamp<std::int64_t>(*timeoutSeconds, 0, year);
  if (!readOnlyPrefix_.empty()) {
    std::string text = timeoutSeconds ? fmt::format("SET STATEMENT tx_read_only=1, max_statement_time={} FOR ", *timeoutSeconds)
                                      : readOnlyPrefix_;
    text.append(sql);
    // The session setup is not sent here, because the prefix already names the limit for this one
    // statement.
    mysqlx::EnterThread();
    run(text, args, sink);
    return;
  }
  if (timeoutSeconds) {
    // Exec first sends a setup left pending by Reset and then this override, so the setup cannot
    // overwrite the override later. One year is 31536000000 ms and is cut to 4294967295.
    Exec(fmt::format("SET SESSION max_execution_time = {}", std::min<std::int64_t>(*timeoutSeconds * 1000, 4294967295LL)));
  }
  // The connection's own limit again afterwards.
  struct LimitOnExit {
    Connection& conn;
    bool replaced;
    ~LimitOnExit() {
      if (!replaced || conn.broken_) return;
      // On a connection opened with a limit of 30 s this sends 30000 again; on one opened without
      // a limit it sends 0.
      const std::string_view restore =
          conn.sessionSetup_.empty() ? std::string_view("SET SESSION max_execution_time = 0") : conn.sessionSetup_;
      if (mysql_real_query(conn.mysql_.get(), restore.data(), restore.size()) != 0) conn.broken_ = true;
    }
  } limitOnExit{*this, timeoutSeconds.has_value()};
  // Locks taken by the statement end with the transaction.
  Exec("START TRANSACTION READ ONLY");
  // Declared after limitOnExit and therefore destroyed first: the transaction is rolled back, then
  // the limit is restored. Both happen even when Query throws.
  struct RollbackOnExit {
    Connection& conn;
    ~RollbackOnExit() { conn.rollback(); }
  } rollbackOnExit{*this};
  Query(sql, args, sink);
}

void Connection::queryText(std::string_view sql, const ResultSink& sink) {
  if (mysql_real_query(mysql_.get(), sql.data(), sql.size()) != 0) fail();
  // Rows are fetched from the server one by one, so a large result does not fill memory, but no
  // other command can run before the last row is read.
  mysqlx::Result res(mysql_use_result(mysql_.get()));
  if (!res) {
    if (mysql_field_count(mysql_.get()) != 0) fail();
    sink.OnColumns({});
    return;
  }
  announceColumns(res.get(), sink);
  const unsigned n = mysql_num_fields(res.get());
  // One buffer of cells serves all rows. The views point into the current row and become invalid
  // at the next fetch, so a sink must copy what it keeps.
  std::vector<Cell> cells(n);
  // Declared after res, so that on an early exit the link is cut before the result is released;
  // releasing an unread result would first read all its remaining rows.
  UnreadResultGuard guard(*this);
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(res.get());
    for (unsigned i = 0; i < n; ++i) {
      cells[i] = row[i] == nullptr ? Cell() : Cell(std::string_view(row[i], lengths[i]));
    }
    if (!sink.OnRow(cells)) return;
  }
  guard.Done();
  // mysql_fetch_row returns null at the end and on an error alike; only the error number tells
  // them apart.
  if (mysql_errno(mysql_.get()) != 0) fail();
}

std::optional<std::string> Connection::SyntaxError(std::string_view sql) {
  mysqlx::EnterThread();
  mysqlx::Stmt stmt(mysql_stmt_init(mysql_.get()));
  if (!stmt) fail();
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) == 0) return std::nullopt;
  const auto e = mysqlx::LastError(stmt.get());
  // Other refusals, such as an unknown table, mean that the text did parse, so they count as no
  // syntax error. A lost link is recorded in broken_ without being raised.
  if (e.Code != ER_PARSE_ERROR) {
    if (mysqlx::IsLinkLost(e.Code)) broken_ = true;
    return std::nullopt;
  }
  return SqlError(e).what();
}

void Connection::queryPrepared(std::string_view sql, const std::vector<std::string>& args, const ResultSink& sink) {
  mysqlx::Stmt stmt(mysql_stmt_init(mysql_.get()));
  if (!stmt) fail();
  MYSQL_STMT* st = stmt.get();
  const auto failStmt = [&] { fail(st); };
  if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) failStmt();
  // Checked before binding, because the library reads one MYSQL_BIND per placeholder and would run
  // past the end of a shorter array.
  if (mysql_stmt_param_count(st) != args.size()) {
    throw SqlError(0, fmt::format("sql: expected {} arguments, got {}", mysql_stmt_param_count(st), args.size()));
  }
  std::vector<MYSQL_BIND> params(args.size());
  // Sized once and never resized, since the binds keep pointers to its elements until the
  // statement has run.
  std::vector<unsigned long> paramLengths(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    paramLengths[i] = args[i].size();
    params[i].buffer_type = MYSQL_TYPE_STRING;
    params[i].buffer = const_cast<char*>(args[i].data());
    params[i].buffer_length = args[i].size();
    params[i].length = &paramLengths[i];
  }
  if (mysql_stmt_bind_param(st, params.data()) != 0) failStmt();
  if (mysql_stmt_execute(st) != 0) failStmt();

  mysqlx::Result meta(mysql_stmt_result_metadata(st));
  if (!meta) {
    if (mysql_stmt_errno(st) != 0) failStmt();
    sink.OnColumns({});
    return;
  }
  announceColumns(meta.get(), sink);
  const unsigned n = mysql_num_fields(meta.get());
  // Every column is fetched as text; a value longer than its buffer is
  // fetched again into a grown buffer.
  std::vector<std::string> buffers(n, std::string(256, '\0'));
  std::vector<unsigned long> lengths(n);
  std::vector<my_bool> nulls(n);
  std::vector<MYSQL_BIND> binds(n);
  // The library keeps the buffer addresses it was given, so this must run again whenever a buffer
  // has been resized.
  const auto bindColumns = [&] {
    for (unsigned i = 0; i < n; ++i) {
      binds[i] = MYSQL_BIND{};
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = buffers[i].data();
      binds[i].buffer_length = buffers[i].size();
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
    }
    if (mysql_stmt_bind_result(st, binds.data()) != 0) failStmt();
  };
  bindColumns();
  std::vector<Cell> cells(n);
  UnreadResultGuard guard(*this);
  for (;;) {
    const int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      // After a failed fetch no rows are left to abandon, so the guard is released and only a lost
      // link breaks the connection.
      guard.Done();
      failStmt();
    }
    if (rc == MYSQL_DATA_TRUNCATED) {
      bool grown = false;
      for (unsigned i = 0; i < n; ++i) {
        // A value of 1000 bytes in a buffer of 256 arrives cut, with lengths[i] set to 1000. The
        // buffer grows to 1000 and the value is fetched again from offset 0. Buffers do not
        // shrink, so later values up to that size need no second fetch.
        if (nulls[i] || lengths[i] <= buffers[i].size()) continue;
        buffers[i].resize(lengths[i]);
        MYSQL_BIND whole = binds[i];
        whole.buffer = buffers[i].data();
        whole.buffer_length = buffers[i].size();
        if (mysql_stmt_fetch_column(st, &whole, i, 0) != 0) failStmt();
        grown = true;
      }
      if (grown) bindColumns();
    }
    for (unsigned i = 0; i < n; ++i) {
      // The length comes from lengths, because the buffer may be longer and still hold bytes of an
      // earlier row.
      cells[i] = nulls[i] ? Cell() : Cell(std::string_view(buffers[i].data(), lengths[i]));
    }
    if (!sink.OnRow(cells)) return;
  }
  guard.Done();
}

}  // namespace db
