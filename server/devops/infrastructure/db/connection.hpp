#pragma once
// One client connection to a managed MySQL server.
//
// A connection is used by one thread at a time. Failures raise SqlError; a
// failure of the link itself (lost, timed out, killed) or a result left
// unread marks the connection broken, and a broken connection must be closed
// rather than used again.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mysqlx/mysqlx.hpp"

namespace db {

/// Where and as whom to connect. Each field reaches the client library as an
/// argument of its own; no connection text is composed from them.
struct ConnParams {
  std::string Host;
  unsigned Port = 0;
  bool UnixSocket = false;  // Host is the path of a Unix socket
  std::string Username;
  std::string Password;
  std::string Database;              // default schema; empty for none
  unsigned ConnectTimeoutSeconds = 10;
  unsigned StatementTimeoutSeconds = 0;  // the server ends a statement after this long; 0: no limit
  unsigned ReadTimeoutSeconds = 0;   // longest wait for one answer of the server; 0 waits as long as it takes
};

/// One column value as the server sent it; nullopt for SQL NULL.
using Cell = std::optional<std::string_view>;

/// Receives a result set: the column labels once, then every row in order.
/// OnRow returns false to stop reading; the connection is then broken.
struct ResultSink {
  std::function<void(std::vector<std::string> labels)> OnColumns;
  std::function<bool(std::span<const Cell> row)> OnRow;
  /// When set, receives the columns' SQL type names (ColumnTypeName) right after OnColumns.
  std::function<void(std::vector<std::string> types)> OnTypes = {};
};

class Connection {
 public:
  /// Connects with the utf8mb4 character set, one statement per text, no
  /// automatic reconnect and no local file loading, then sets the session's
  /// statement time limit (max_statement_time on MariaDB, max_execution_time,
  /// which covers SELECT, on MySQL).
  static std::unique_ptr<Connection> Open(const ConnParams& params);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// False when the server has closed its side (or sent something nobody asked for).
  bool Alive() const;
  bool Broken() const { return broken_; }

  void Ping();
  /// The server's id of this connection (the one KILL names).
  std::uint64_t ThreadId() const;
  /// Returns the session to the state Open left it in: named locks
  /// (GET_LOCK) released, user variables, temporary tables, prepared
  /// statements and session settings dropped; the statement time limit is
  /// set again before the next statement that runs under it. A failure marks
  /// the connection broken.
  void Reset() noexcept;
  /// Runs a query and streams its rows into sink. Without args the text is sent
  /// as it is; with args it is prepared and the args are bound, as text, to its
  /// placeholders in order.
  void Query(std::string_view sql, const std::vector<std::string>& args, const ResultSink& sink);
  /// Query, run so that it cannot change data. On MariaDB it is the one
  /// statement "SET STATEMENT tx_read_only=1, max_statement_time=<limit> FOR
  /// <sql>": read-only, under the time limit, and both settings are restored
  /// afterwards whatever a function the statement calls does to them. On other
  /// servers it runs inside a read-only transaction that is rolled back.
  /// timeoutSeconds, when given, replaces the connection's time limit for
  /// this statement (0: none).
  void QueryReadOnly(std::string_view sql, const std::vector<std::string>& args, const ResultSink& sink,
                     std::optional<std::int64_t> timeoutSeconds = std::nullopt);
  /// The server's syntax error of sql, found by preparing it (which runs
  /// nothing); nullopt when the server parses it (or cannot prepare its kind).
  std::optional<std::string> SyntaxError(std::string_view sql);
  /// Runs any statement (a result it yields is read and dropped); returns the
  /// number of rows it affected.
  std::int64_t Exec(std::string_view sql);

 private:
  friend class UnreadResultGuard;
  explicit Connection(mysqlx::Conn mysql) : mysql_(std::move(mysql)) {}
  [[noreturn]] void fail();
  /// Ends the open transaction without changes; a failure marks the connection broken.
  void rollback() noexcept;
  /// Sets the session's time limit again if a reset dropped it.
  void applySessionSetup();
  /// Query without the session setup: the text or prepared form by args.
  void run(std::string_view sql, const std::vector<std::string>& args, const ResultSink& sink);
  void queryText(std::string_view sql, const ResultSink& sink);
  void queryPrepared(std::string_view sql, const std::vector<std::string>& args, const ResultSink& sink);
  void abandonResult();

  /// Raises the failure of a statement handle; a lost link marks the connection broken.
  [[noreturn]] void fail(st_mysql_stmt* st);
  [[noreturn]] void raise(const mysqlx::ErrorInfo& e);

  mysqlx::Conn mysql_;
  bool broken_ = false;
  std::string readOnlyPrefix_;  // the SET STATEMENT prefix on MariaDB; empty elsewhere
  std::string sessionSetup_;    // the statement that sets the session's time limit; empty for none
  bool setupPending_ = false;   // a reset dropped the limit and no statement has set it again
  /// Hands the labels, and the types when asked for, of a result to sink.
  void announceColumns(st_mysql_res* res, const ResultSink& sink);
};

}  // namespace db
