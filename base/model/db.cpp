#include "base/model/db.hpp"

#include "base/model/db_error.hpp"
#include "base/utils/local_time.hpp"
#include "base/utils/time_zone.hpp"

#include "base/mysqlx/mysqlx.hpp"

#include <mysql.h>
#include <mysqld_error.h>

#include <ctime>
#include <fmt/format.h>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace model {
namespace {

MYSQL_TIME toMysqlTime(TimePoint t, const utils::TimeZone* zone) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto micros = duration_cast<microseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  const std::tm tm = zone != nullptr ? zone->Civil(tt) : utils::LocalTime(tt);
  MYSQL_TIME m{};
  m.year = static_cast<unsigned>(tm.tm_year + 1900);
  m.month = static_cast<unsigned>(tm.tm_mon + 1);
  m.day = static_cast<unsigned>(tm.tm_mday);
  m.hour = static_cast<unsigned>(tm.tm_hour);
  m.minute = static_cast<unsigned>(tm.tm_min);
  m.second = static_cast<unsigned>(tm.tm_sec);
  m.second_part = static_cast<unsigned long>(micros);
  m.time_type = MYSQL_TIMESTAMP_DATETIME;
  return m;
}

long utcOffset(std::time_t t) { return utils::LocalTime(t).tm_gmtoff; }

// The time of a local wall clock. Unlike mktime this does not read the zone
// settings again on every call.
std::time_t fromLocal(std::tm& tm) {
  const std::time_t wall = timegm(&tm);
  return wall - utcOffset(wall - utcOffset(wall));
}

// The zero date 0000-00-00 reads as NULL.
SqlValue fromMysqlTime(const MYSQL_TIME& m, const utils::TimeZone* zone) {
  if (m.year == 0 && m.month == 0 && m.day == 0) return {};
  std::tm tm{};
  tm.tm_year = static_cast<int>(m.year) - 1900;
  tm.tm_mon = static_cast<int>(m.month) - 1;
  tm.tm_mday = static_cast<int>(m.day);
  tm.tm_hour = static_cast<int>(m.hour);
  tm.tm_min = static_cast<int>(m.minute);
  tm.tm_sec = static_cast<int>(m.second);
  const std::time_t tt = zone != nullptr ? zone->FromCivil(tm) : fromLocal(tm);
  return TimePoint(std::chrono::system_clock::from_time_t(tt) + std::chrono::microseconds(m.second_part));
}

class Statement {
 public:
  explicit Statement(MYSQL* mysql) : stmt_(mysql_stmt_init(mysql)) { mysqlx::Check<DbError>(!stmt_, mysql); }

  MYSQL_STMT* get() const { return stmt_.get(); }
  [[noreturn]] void fail() const { throw DbError(mysqlx::LastError(stmt_.get())); }

 private:
  mysqlx::Stmt stmt_;
};

// The statements prepared on one connection, by SQL text, the least recently
// used closed first beyond kCapacity. A statement stays prepared on the server
// until it is closed here or its connection goes.
class StatementCache {
 public:
  static constexpr std::size_t kCapacity = 64;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  /// The statement prepared for sql, or null.
  Statement* find(std::string_view sql) {
    const auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return &it->second->statement;
  }

  Statement& add(std::string_view sql, MYSQL* mysql) {
    if (lru_.size() >= kCapacity) {
      index_.erase(lru_.back().sql);
      lru_.pop_back();
    }
    auto& e = lru_.emplace_front(std::string(sql), mysql);
    index_.emplace(e.sql, lru_.begin());
    return e.statement;
  }

  void remove(std::string_view sql) {
    const auto it = index_.find(sql);
    if (it == index_.end()) return;
    const auto entry = it->second;
    index_.erase(it);
    lru_.erase(entry);
  }

  void clear() {
    index_.clear();
    lru_.clear();
  }

 private:
  struct Entry {
    Entry(std::string s, MYSQL* mysql) : sql(std::move(s)), statement(mysql) {}
    std::string sql;
    Statement statement;
  };
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys view Entry::sql
};

// A statement without parameters or rows (transaction control).
void plainQuery(MYSQL* mysql, std::string_view sql) {
  mysqlx::Check<DbError>(mysql_real_query(mysql, sql.data(), static_cast<unsigned long>(sql.size())) != 0, mysql);
}

void execute(const Statement& st, std::span<const SqlValue> params, const utils::TimeZone* zone) {
  const auto count = mysql_stmt_param_count(st.get());
  if (count != params.size())
    throw DbError(fmt::format("statement has {} placeholders but {} values were given", count, params.size()));
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<MYSQL_TIME> times(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    auto& b = binds[i];
    const auto& v = params[i];
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<std::int64_t*>(n);
    } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<std::uint64_t*>(u);
      b.is_unsigned = 1;
    } else if (const auto* d = std::get_if<double>(&v)) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = const_cast<double*>(d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s->data());
      b.buffer_length = lengths[i] = static_cast<unsigned long>(s->size());
      b.length = &lengths[i];
    } else if (const auto* t = std::get_if<TimePoint>(&v)) {
      times[i] = toMysqlTime(*t, zone);
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &times[i];
    } else {
      b.buffer_type = MYSQL_TYPE_NULL;
    }
  }
  // The library copies the bindings' values when the statement executes, which
  // happens before these buffers go away.
  if (!params.empty() && mysql_stmt_bind_param(st.get(), binds.data()) != 0) st.fail();
  if (mysql_stmt_execute(st.get()) != 0) st.fail();
}

enum class Kind { Int, Double, Time, Text };

Kind kindOf(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return Kind::Int;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return Kind::Double;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return Kind::Time;
    default:
      return Kind::Text;  // text, blobs, decimals, TIME, JSON, ...
  }
}

struct Cell {
  Kind kind = Kind::Text;
  bool isUnsigned = false;
  std::uint64_t integer = 0;
  double number = 0;
  MYSQL_TIME time{};
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
};

// Reads the rows as they arrive from the server (none are stored by the
// client library) and hands each one to the sink.
void fetchRows(const Statement& st, const Db::RowSink& sink, const utils::TimeZone* zone) {
  MYSQL_STMT* stmt = st.get();
  const mysqlx::Result metaGuard(mysql_stmt_result_metadata(stmt));
  MYSQL_RES* meta = metaGuard.get();
  if (meta == nullptr) {
    if (mysql_stmt_errno(stmt) != 0) st.fail();
    return;  // the statement yields no rows
  }
  const unsigned n = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<Cell> cells(n);
  std::vector<MYSQL_BIND> binds(n);
  std::vector<std::string> columns;
  columns.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    columns.emplace_back(fields[i].name, fields[i].name_length);
    auto& c = cells[i];
    auto& b = binds[i];
    c.kind = kindOf(fields[i].type);
    c.isUnsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    switch (c.kind) {
      case Kind::Int:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.integer;
        b.is_unsigned = static_cast<my_bool>(c.isUnsigned);
        break;
      case Kind::Double:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.number;
        break;
      case Kind::Time:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &c.time;
        break;
      case Kind::Text:
        b.buffer_type = MYSQL_TYPE_STRING;  // length only; the bytes come per cell below
        break;
    }
    b.length = &c.length;
    b.is_null = &c.isNull;
    b.error = &c.error;
  }
  if (mysql_stmt_bind_result(stmt, binds.data()) != 0) st.fail();
  sink.OnColumns(std::move(columns));
  std::vector<SqlValue> row;
  row.reserve(n);
  for (;;) {
    const int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) st.fail();
    row.clear();
    for (unsigned i = 0; i < n; ++i) {
      const auto& c = cells[i];
      if (c.isNull) {
        row.emplace_back();
        continue;
      }
      switch (c.kind) {
        case Kind::Int:
          if (c.isUnsigned) {
            row.emplace_back(c.integer);
          } else {
            row.emplace_back(static_cast<std::int64_t>(c.integer));
          }
          break;
        case Kind::Double:
          row.emplace_back(c.number);
          break;
        case Kind::Time:
          row.push_back(fromMysqlTime(c.time, zone));
          break;
        case Kind::Text: {
          std::string text(c.length, '\0');
          if (c.length > 0) {
            MYSQL_BIND b = binds[i];
            b.buffer = text.data();
            b.buffer_length = c.length;
            if (mysql_stmt_fetch_column(stmt, &b, i, 0) != 0) st.fail();
          }
          row.emplace_back(std::move(text));
          break;
        }
      }
    }
    sink.OnRow(row);
  }
}

}  // namespace

struct Db::Conn {
  mysqlx::Conn handle;
  StatementCache statements;  // destroyed before the connection they belong to
  MYSQL* mysql() const { return handle.get(); }
};

std::unique_ptr<Db::Conn> Db::connect(const DbOptions& o) {
  auto conn = std::make_unique<Conn>();
  conn->handle = mysqlx::Connect<DbError>({.Host = o.Host, .Port = o.Port, .User = o.User, .Password = o.Password,
                                           .Schema = o.Schema, .Charset = o.Charset,
                                           .ConnectTimeoutSeconds = o.ConnectTimeoutSeconds,
                                           .ReadTimeoutSeconds = o.ReadTimeoutSeconds,
                                           .WriteTimeoutSeconds = o.WriteTimeoutSeconds});
  return conn;
}

namespace {

std::size_t poolLimit(long n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

}  // namespace

// A connection that comes back is kept as it is: statements run with
// autocommit and leave nothing behind but their prepared forms.
Db::Db(DbOptions options)
    : options_(std::move(options)),
      pool_({.Open = [this] { return connect(options_); },
             .MaxOpen = poolLimit(options_.MaxOpen),
             .MaxIdle = poolLimit(options_.MaxIdle)}) {}

Db::~Db() = default;

std::shared_ptr<Db> Db::Open(DbOptions options) {
  std::shared_ptr<Db> db(new Db(std::move(options)));
  db->pool_.Acquire();  // the first connection; kept idle when MaxIdle allows
  return db;
}

thread_local Db::Pinned Db::pinned_;

ExecResult Db::run(std::string_view sql, std::span<const SqlValue> params, const RowSink* sink) {
  mysqlx::EnterThread();
  if (pinned_.db == this) return runOn(*pinned_.lease, false, sql, params, sink);
  Lease lease = pool_.Acquire();
  return runOn(lease, true, sql, params, sink);
}

// mayReconnect: the statement may move to a fresh connection when the
// server dropped this one (never inside a transaction, which would be lost).
ExecResult Db::runOn(Lease& lease, bool mayReconnect, std::string_view sql, std::span<const SqlValue> params,
                     const RowSink* sink) {
  try {
    // A statement kept prepared runs without the prepare's round trip, so a
    // connection the server has dropped meanwhile must be seen before it runs.
    if (mayReconnect && mysqlx::PeerClosed(lease->mysql())) lease.Reconnect();
    for (bool retried = false;; retried = true) {
      auto& cache = lease->statements;
      Statement* st = cache.find(sql);
      if (st == nullptr) {
        st = &cache.add(sql, lease->mysql());
        if (mysql_stmt_prepare(st->get(), sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
          const auto code = mysql_stmt_errno(st->get());
          if (retried || !mayReconnect || !mysqlx::IsServerGone(code)) {
            DbError error(mysql_stmt_error(st->get()), code);
            cache.remove(sql);
            throw error;
          }
          cache.clear();  // before its connection goes
          lease.Reconnect();
          continue;
        }
      }
      try {
        execute(*st, params, options_.Zone.get());
      } catch (const DbError& e) {
        cache.remove(sql);
        // The server no longer knows the statement: nothing ran, prepare it anew.
        if (!retried && e.Code() == ER_UNKNOWN_STMT_HANDLER) continue;
        throw;
      }
      try {
        if (sink != nullptr) fetchRows(*st, *sink, options_.Zone.get());
      } catch (...) {
        cache.remove(sql);  // closing the statement also discards the rows not read
        throw;
      }
      const ExecResult result{mysql_stmt_affected_rows(st->get()), mysql_stmt_insert_id(st->get())};
      // Rows nobody reads (or further result sets) would stand in the way of
      // the connection's next statement; closing the statement discards them.
      if ((sink == nullptr && mysql_stmt_field_count(st->get()) > 0) || mysql_more_results(lease->mysql())) {
        cache.remove(sql);
      } else {
        mysql_stmt_free_result(st->get());
      }
      return result;
    }
  } catch (const DbError& e) {
    if (mysqlx::IsLinkLost(e.Code())) lease.MarkBroken();
    throw;
  }
}

void Db::Transaction(const std::function<void()>& work) {
  mysqlx::EnterThread();
  if (pinned_.db == this) {
    work();
    return;
  }
  Lease lease = pool_.Acquire();
  try {
    if (mysqlx::PeerClosed(lease->mysql())) lease.Reconnect();
    try {
      plainQuery(lease->mysql(), "START TRANSACTION");
    } catch (const DbError& e) {
      if (!mysqlx::IsServerGone(e.Code())) throw;
      lease.Reconnect();  // nothing began: begin on a fresh connection
      plainQuery(lease->mysql(), "START TRANSACTION");
    }
  } catch (const DbError& e) {
    if (mysqlx::IsLinkLost(e.Code())) lease.MarkBroken();
    throw;
  }
  struct Pin {
    explicit Pin(Pinned p) { pinned_ = p; }
    ~Pin() { pinned_ = {}; }
  } pin(Pinned{this, &lease});
  try {
    work();
  } catch (...) {
    try {
      plainQuery(lease->mysql(), "ROLLBACK");
    } catch (const DbError&) {
      lease.MarkBroken();  // a connection whose transaction may still be open is not reused
    }
    throw;
  }
  try {
    plainQuery(lease->mysql(), "COMMIT");
  } catch (const DbError&) {
    lease.MarkBroken();
    throw;
  }
}

ResultSet Db::Query(std::string_view sql, std::span<const SqlValue> params) {
  ResultSet rows;
  const RowSink keep{[&](std::vector<std::string> columns) { rows.Columns = std::move(columns); },
                     [&](std::vector<SqlValue>& row) { rows.Rows.push_back(std::move(row)); }};
  run(sql, params, &keep);
  return rows;
}

void Db::QueryEach(std::string_view sql, std::span<const SqlValue> params, const RowSink& sink) {
  run(sql, params, &sink);
}

ExecResult Db::Exec(std::string_view sql, std::span<const SqlValue> params) { return run(sql, params, nullptr); }

DbStats Db::Stats() const {
  const auto s = pool_.Stats();
  const auto open = static_cast<long>(s.Open);
  const auto idle = static_cast<long>(s.Idle);
  return DbStats{options_.MaxOpen, open, open - idle, idle, static_cast<long>(s.Waiting), s.WaitCount};
}

}  // namespace model
