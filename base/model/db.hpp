#pragma once
// The database handle (global::Db): a bounded pool of connections to one
// MySQL/MariaDB schema, safe for concurrent use, that runs prepared statements
// with every value bound to a "?" placeholder.
//
// Pool rules (mysqlx::Pool): at most MaxOpen connections exist at once (0 or less: no limit);
// a caller that finds none free waits until another caller returns one. At most
// MaxIdle returned connections are kept for reuse (0 or less: none; a returned
// connection still goes straight to a waiting caller). A connection that the
// client library reports broken (errors 2000-2999) is closed, never reused.
// When the server dropped an idle connection (it restarted, or closed it after
// its idle timeout), preparing fails with error 2006 or 2013; the statement is
// then prepared once more on a fresh connection, so nothing has run twice.
//
// Statements run with autocommit on, so every insert, update and delete is a
// transaction of its own, unless it runs inside Transaction. DATETIME values
// are written and read in local time (or in the zone DbOptions::Zone) with
// microseconds.
#include "base/model/db_options.hpp"
#include "base/model/sql_value.hpp"
#include "base/mysqlx/pool.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace model {

struct ResultSet {
  std::vector<std::string> Columns;  // labels as the server reports them (aliases included)
  std::vector<std::vector<SqlValue>> Rows;
};

struct ExecResult {
  std::uint64_t AffectedRows = 0;
  std::uint64_t InsertId = 0;  // AUTO_INCREMENT value of an insert
};

struct DbStats {
  long MaxOpen = 0;  // 0 or less: no limit
  long Open = 0;     // in use or idle
  long InUse = 0;
  long Idle = 0;
  long Waiting = 0;             // callers waiting for a connection now
  std::uint64_t WaitCount = 0;  // waits since the handle was opened
};

class Db {
 public:
  /// Opens the handle and checks one connection; throws DbError with the
  /// client library's text when that fails.
  static std::shared_ptr<Db> Open(DbOptions options);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  /// Receives a result: its labels once, then every row in order (a row may
  /// be moved from).
  struct RowSink {
    std::function<void(std::vector<std::string> columns)> OnColumns;
    std::function<void(std::vector<SqlValue>& row)> OnRow;
  };

  /// Runs a statement that yields rows. Throws DbError.
  ResultSet Query(std::string_view sql, std::span<const SqlValue> params = {});
  /// Runs a statement that yields rows and hands each row to sink as it
  /// arrives, holding no more than one row at a time. Throws DbError, or what
  /// the sink throws (the rows not yet read are then discarded).
  void QueryEach(std::string_view sql, std::span<const SqlValue> params, const RowSink& sink);
  /// Runs a statement that yields none. Throws DbError.
  ExecResult Exec(std::string_view sql, std::span<const SqlValue> params = {});
  /// Runs work as one transaction on one pooled connection: every Query and
  /// Exec that this thread makes on this handle meanwhile uses it. Committed
  /// when work returns; rolled back when it throws, and the exception goes on.
  /// A Transaction inside work joins the outer one. Throws DbError when the
  /// transaction cannot begin or commit.
  void Transaction(const std::function<void()>& work);

  DbStats Stats() const;

 private:
  struct Conn;
  using Lease = mysqlx::Pool<Conn>::Lease;

  explicit Db(DbOptions options);
  static std::unique_ptr<Conn> connect(const DbOptions& options);
  ExecResult run(std::string_view sql, std::span<const SqlValue> params, const RowSink* sink);
  ExecResult runOn(Lease& lease, bool mayReconnect, std::string_view sql, std::span<const SqlValue> params,
                   const RowSink* sink);

  // The connection of the transaction this thread runs, and its handle.
  struct Pinned {
    const Db* db = nullptr;
    Lease* lease = nullptr;
  };
  static thread_local Pinned pinned_;

  const DbOptions options_;
  mysqlx::Pool<Conn> pool_;
};

}  // namespace model
