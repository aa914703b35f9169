/*
 * Runs statements on a managed database through its connection pool and returns rows as maps, as
 * JSON text or through a caller's sink. The reading methods meet in selectInto, which checks the
 * kind of statement, wraps the sink with row and byte limits and returns SQL errors as text; they
 * differ in the sink, the limits and the Run they pass. An exceeded hard limit is raised as a
 * business error instead. Instances come from openDbInstance, which proves the connection with a
 * ping, and are shared by id through dbCache, except for id 0.
 */
#include "server/devops/infrastructure/db/db.hpp"

#include "base/biz/assert.hpp"
#include "base/biz/biz_error.hpp"
#include "base/utils/json_text.hpp"
#include "base/utils/str_utils.hpp"
#include "server/devops/infrastructure/db/conn_pool.hpp"
#include "server/devops/infrastructure/db/console_reads.hpp"
#include "server/devops/infrastructure/db/db_cache.hpp"
#include "server/devops/infrastructure/db/server_files.hpp"
#include "server/devops/infrastructure/db/sql_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>

namespace db {

namespace {

// NULL becomes "", a column labelled exactly "password" is masked, and of two
// columns with one label the later one wins.
Row makeRow(const std::vector<std::string>& labels, std::span<const Cell> cells) {
  Row row;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // A NULL in this column is masked too, so the answer does not show whether a password is set.
    if (labels[i] == "password") {
      row[labels[i]] = "******";
    } else {
      row[labels[i]] = cells[i] ? std::string(*cells[i]) : std::string();
    }
  }
  return row;
}

// Writes rows as the JSON objects of makeRow's maps: keys in ascending order,
// each label once, quoted once per result rather than once per row.
class RowWriter {
 public:
  // A writer without keys, which SelectJson holds until the labels arrive and it can build the
  // real one.
  RowWriter() = default;
  explicit RowWriter(const std::vector<std::string>& labels) {
    std::map<std::string_view, std::size_t> last;  // label -> its last column
    // A later index overwrites an earlier one: the labels id, name, id give id -> 2 and name -> 1.
    // The map borrows the label texts, which is enough because the keys copy them below.
    for (std::size_t i = 0; i < labels.size(); ++i) last[labels[i]] = i;
    for (const auto& [label, column] : last) {
      std::string key;
      utils::AppendJsonString(key, label);
      keys_.push_back({std::move(key) + ':', column, label == "password"});
    }
  }

  void Write(utils::ChunkedText& out, std::span<const Cell> cells) {
    piece_.clear();
    // Writes only the comma between rows; the brackets around them come from SelectJson.
    if (rows_++ > 0) piece_ += ',';
    piece_ += '{';
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      const auto& key = keys_[k];
      if (k > 0) piece_ += ',';
      piece_ += key.quoted;
      const auto& cell = cells[key.column];
      utils::AppendJsonString(piece_, key.masked ? std::string_view("******") : cell.value_or(std::string_view()));
    }
    piece_ += '}';
    out.Append(piece_);
  }

 private:
  struct Key {
    std::string quoted;  // "label":
    std::size_t column;
    bool masked;
  };
  std::vector<Key> keys_;
  std::string piece_;
  std::size_t rows_ = 0;
};

// The connection settings of a record: host, port, user, password and schema
// each as its own value. Raises SqlError for a network or port the client cannot use.
ConnParams getConnParams(const entity::Db& d, const QueryLimits& limits) {
  ConnParams p;
  if (d.Network == "unix") {
    p.UnixSocket = true;
  } else if (!d.Network.empty() && d.Network != "tcp" && d.Network != "tcp4" && d.Network != "tcp6") {
    throw SqlError(0, fmt::format("dial {}: unknown network {}", d.Network, d.Network));
  }
  // Checked before the cast below, which would turn -1 into a huge unsigned number.
  if (d.Port < 0 || d.Port > 65535) throw SqlError(0, fmt::format("dial tcp: invalid port {}", d.Port));
  p.Host = d.Host;
  p.Port = static_cast<unsigned>(d.Port);
  p.Username = d.Username;
  p.Password = d.Password;
  p.Database = d.Database;
  // The server ends a statement after the time limit; the client stops waiting
  // a little later, for a server that no longer answers at all.
  if (limits.TimeoutSeconds > 0) {
    constexpr std::int64_t year = 365LL * 24 * 3600;  // the largest limit MariaDB accepts
    p.StatementTimeoutSeconds = static_cast<unsigned>(std::min(limits.TimeoutSeconds, year));
    // With a limit of 30 the server ends the statement after 30 s and the client waits up to 40 s
    // for an answer. The cap of one year keeps both values within unsigned. A limit of 0 or less
    // leaves both at 0, which means no limit.
    p.ReadTimeoutSeconds = p.StatementTimeoutSeconds + 10;
  }
  return p;
}

std::shared_ptr<DbInstance> openDbInstance(std::uint64_t id, const DbInfoLoader& getDbInfo,
                                           const QueryLimits& limits) {
  const std::optional<entity::Db> info = getDbInfo(id);
  biz::NotNil(info, "数据库信息不存在");
  if (info->Type != "mysql") {
    const std::string err = fmt::format("sql: unknown driver \"{}\"", info->Type);
    biz::ErrIsNil(err, fmt::format("Open {} failed, err:{}\n", info->Type, err));
  }
  std::unique_ptr<ConnPool> pool;
  try {
    // The settings are built inside the try, so an invalid port or network is reported as the same
    // business error as a refused connection.
    pool = std::make_unique<ConnPool>(PoolSettings(getConnParams(*info, limits)));
    // Opens the first connection at once, so that a wrong host or password shows here and not in
    // the first query. The connection goes back to the pool at the end of this statement.
    pool->Acquire()->Ping();
  } catch (const SqlError& e) {
    throw biz::NewBizErr(fmt::format("数据库连接失败: {}", e.what()));
  }
  return std::make_shared<DbInstance>(id, info->Type, std::move(pool), limits);
}

}  // namespace

// Masking is tested first, so a masked NULL also comes out as asterisks. Otherwise NULL stays null
// here, while RowWriter writes it as an empty string.
void AppendJsonCell(std::string& out, const Cell& cell, bool masked) {
  if (masked) {
    out += R"("******")";
  } else if (cell) {
    utils::AppendJsonString(out, *cell);
  } else {
    out += "null";
  }
}

DbInstance::DbInstance(std::uint64_t id, std::string type, std::unique_ptr<ConnPool> pool, QueryLimits limits)
    : Id(id), Type(std::move(type)), db_(std::move(pool)), limits_(limits) {}

DbInstance::~DbInstance() = default;

namespace {

// Accepts the word in all capitals or all small letters only, so Select 1 and WITH queries are
// refused. Leading blanks are no matter, because selectInto trims the text first.
bool isSelect(std::string_view text) { return (text.starts_with("SELECT") || text.starts_with("select")) && !ReachesServerFiles(text); }

// Writes the console's answer: the columns once, then each row as an array.
class ArrayWriter {
 public:
  // Must be called in the order Columns, Types, Row: Types opens the JSON object with the labels
  // that Columns stored, and Row fills the array it opened. The caller closes both.
  explicit ArrayWriter(utils::ChunkedText& out) : out_(out) {}
  void Columns(const std::vector<std::string>& labels) {
    masked_.clear();
    for (const auto& label : labels) masked_.push_back(label == "password");
    labels_ = labels;
  }
  void Types(const std::vector<std::string>& types) {
    piece_ = R"({"columns":[)";
    for (std::size_t i = 0; i < labels_.size(); ++i) {
      if (i > 0) piece_ += ',';
      piece_ += R"({"name":)";
      utils::AppendJsonString(piece_, labels_[i]);
      piece_ += R"(,"type":)";
      // A column without a type gets an empty type name, so columns and labels stay equal in
      // number.
      utils::AppendJsonString(piece_, i < types.size() ? types[i] : std::string());
      piece_ += '}';
    }
    piece_ += R"(],"rows":[)";
    out_.Append(piece_);
  }
  void Row(std::span<const Cell> cells) {
    piece_.clear();
    if (rows_++ > 0) piece_ += ',';
    piece_ += '[';
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) piece_ += ',';
      AppendJsonCell(piece_, cells[i], masked_[i]);
    }
    piece_ += ']';
    out_.Append(piece_);
  }
  std::int64_t Rows() const { return rows_; }

 private:
  utils::ChunkedText& out_;
  std::vector<std::string> labels_;
  std::vector<bool> masked_;
  std::string piece_;
  std::int64_t rows_ = 0;
};

}  // namespace

// Returns the error text, or an empty string on success. The sink may already have received rows
// when an error comes back, so callers drop what they have gathered or tell their own caller.
std::string DbInstance::selectInto(std::string_view sql, const std::vector<std::string>& args,
                                   const ResultSink& sink, const QueryLimits& limits,
                                   const std::function<std::size_t()>& answerBytes, Run& run) const {
  const std::string text = utils::StrTrim(sql);
  if (!run.Accepts(text)) {
    if (run.SyntaxOfRefused) {
      try {
        // The server's own message about a typing error helps more than the fixed text below,
        // which is used when the server finds no syntax error.
        if (auto err = db_->Acquire()->SyntaxError(text)) return std::move(*err);
      } catch (const SqlError& e) {
        return e.what();
      }
    }
    return "该sql非查询语句";
  }
  // Zero or less means no byte limit.
  const auto maxBytes = static_cast<std::size_t>(std::max<std::int64_t>(limits.MaxBytes, 0));
  std::int64_t count = 0;
  bool tooMany = false;
  bool tooLarge = false;
  const ResultSink capped{sink.OnColumns,
                          [&](std::span<const Cell> cells) {
                            // A soft stop: the rows taken so far stay valid and the run is only
                            // marked as truncated. The test comes before counting, so with a limit
                            // of 3 it is the fourth row that stops the run, and a result of
                            // exactly 3 rows is complete.
                            if (run.TruncateAfter > 0 && count >= run.TruncateAfter) {
                              run.Truncated = true;
                              return false;
                            }
                            // A hard stop: the flag makes the whole query fail below.
                            if (limits.MaxRows > 0 && count >= limits.MaxRows) {
                              tooMany = true;
                              return false;
                            }
                            ++count;
                            // The row adds at least its values: a row beyond the limit is not taken in at all.
                            std::size_t values = 0;
                            for (const auto& cell : cells) values += cell ? cell->size() : 0;
                            // Only raw values are counted here, and the size is measured again
                            // after writing because quotes and labels add to it. With a limit of
                            // 100 and 90 bytes written, a row of 8 bytes passes as 98; if it takes
                            // 14 once written, the second test sees 104 and stops.
                            tooLarge = maxBytes > 0 && answerBytes() + values > maxBytes;
                            if (tooLarge || !sink.OnRow(cells)) return false;
                            tooLarge = maxBytes > 0 && answerBytes() > maxBytes;
                            return !tooLarge;
                          },
                          sink.OnTypes};
  try {
    auto conn = db_->Acquire();
    // Declared after the lease: the statement is reported over before its connection goes back.
    struct Over {
      const Run& run;
      ~Over() {
        if (run.OnConnection) run.OnConnection(std::nullopt);
      }
    };
    // Hands out the server's id of the connection before the statement starts; it is the number
    // that KILL QUERY takes.
    if (run.OnConnection) run.OnConnection(conn->ThreadId());
    const Over over{run};
    // When the capped sink stops early, this returns normally and the connection is left broken,
    // so only the flags tell what happened.
    conn->QueryReadOnly(text, args, capped, run.TimeoutSeconds);
  } catch (const SqlError& e) {
    return e.what();
  }
  // Raised outside the try block, when the connection has already gone back to the pool.
  if (tooMany) throw biz::NewBizErr(fmt::format("查询结果超过 {} 行的上限", limits.MaxRows));
  if (tooLarge) throw biz::NewBizErr(fmt::format("查询结果超过 {} 字节的上限", limits.MaxBytes));
  return {};
}

SelectResult DbInstance::selectRows(std::string_view sql, const std::vector<std::string>& args,
                                    const QueryLimits& limits) const {
  std::vector<Row> rows;
  std::vector<std::string> labels;
  std::size_t bytes = 0;
  const ResultSink sink{[&](std::vector<std::string> l) { labels = std::move(l); },
                        [&](std::span<const Cell> cells) {
                          rows.push_back(makeRow(labels, cells));
                          // Counts labels as well as values, because each row's map holds both: id
                          // "7" and name "Bob" add 2 + 1 + 4 + 3 = 10 bytes.
                          for (const auto& [label, value] : rows.back()) bytes += label.size() + value.size();
                          return true;
                        }};
  Run run{isSelect};
  auto err = selectInto(sql, args, sink, limits, [&] { return bytes; }, run);
  if (!err.empty()) return {{}, std::move(err)};
  return {std::move(rows), {}};
}

SelectResult DbInstance::SelectData(std::string_view sql, const std::vector<std::string>& args) const {
  return selectRows(sql, args, limits_);
}

SelectJsonResult DbInstance::SelectJson(std::string_view sql, const std::vector<std::string>& args) const {
  RowWriter writer;
  utils::ChunkedText json;
  json.Append("[");
  // The labels come before the first row, so the writer is complete when Write is first called.
  const ResultSink sink{[&](const std::vector<std::string>& l) { writer = RowWriter(l); },
                        [&](std::span<const Cell> cells) {
                          writer.Write(json, cells);
                          return true;
                        }};
  Run run{isSelect};
  auto err = selectInto(sql, args, sink, limits_, [&] { return json.Size(); }, run);
  if (!err.empty()) return {{}, std::move(err)};
  // Added only on success; a query without rows gives [].
  json.Append("]");
  return {std::move(json), {}};
}

ConsoleResult DbInstance::ConsoleJson(std::string_view sql, const ConsoleQuery& q) const {
  ConsoleResult result;
  ArrayWriter writer(result.Json);
  const ResultSink sink{[&](const std::vector<std::string>& labels) { writer.Columns(labels); },
                        [&](std::span<const Cell> cells) {
                          writer.Row(cells);
                          return true;
                        },
                        [&](const std::vector<std::string>& types) { writer.Types(types); }};
  QueryLimits limits = limits_;
  // The smaller positive limit wins: 100 asked with 1000 allowed gives 100, 0 asked gives 1000,
  // and 500 asked with no limit set gives 500.
  const std::int64_t maxRows = q.MaxRows > 0 && (limits.MaxRows <= 0 || q.MaxRows < limits.MaxRows) ? q.MaxRows : limits.MaxRows;
  limits.MaxRows = 0;  // rows beyond are left unread, not refused
  Run run{IsConsoleRead, true, maxRows, false, q.OnConnection};
  result.Err = selectInto(sql, {}, sink, limits, [&] { return result.Json.Size(); }, run);
  // Rows written before the error are dropped with the unfinished JSON.
  if (!result.Err.empty()) return {{}, 0, std::move(result.Err)};
  // Such a statement reports empty columns but no types, so the opening of the object has not been
  // written and the closing below would stand alone.
  if (result.Json.Empty()) writer.Types({});  // a statement without a result set
  result.Json.Append(run.Truncated ? R"(],"truncated":true)" : R"(],"truncated":false)");
  result.Rows = writer.Rows();
  return result;
}

std::string DbInstance::ExportInto(std::string_view sql, const ResultSink& sink, bool& overflow) const {
  QueryLimits limits = limits_;
  limits.MaxRows = 0;
  // The rows go straight to the caller's sink and are not gathered here, so the size of the answer
  // is reported as 0 and not limited.
  limits.MaxBytes = 0;
  Run run{IsConsoleRead, true, limits_.ExportMaxRows};
  // Setting the value at all replaces the connection's own time limit, and 0 then means that the
  // export has none.
  run.TimeoutSeconds = std::max<std::int64_t>(limits_.ExportTimeoutSeconds, 0);
  auto err = selectInto(sql, {}, sink, limits, [] { return std::size_t{0}; }, run);
  // Set on an error too, so the caller should look at the returned text first.
  overflow = run.Truncated;
  return err;
}

std::string DbInstance::KillQuery(
    const std::function<std::pair<std::unique_lock<std::mutex>, std::optional<std::uint64_t>>()>& target) const {
  try {
    // The connection is taken before target is called, so that waiting for a free one does not
    // hold the caller's lock.
    auto conn = db_->Acquire();
    // The lock lives until KILL QUERY has been sent. If OnConnection takes the same mutex, the
    // statement cannot be reported over in between, and the id cannot come to mean another
    // statement.
    const auto [lock, id] = target();
    if (id) conn->Exec(fmt::format("KILL QUERY {}", *id));
  } catch (const SqlError& e) {
    return e.what();
  }
  return {};
}

// Runs the text without a check of its kind and without row or byte limits. A failure gives 0 rows
// together with the error text.
ExecResult DbInstance::Exec(std::string_view sql) const {
  try {
    auto conn = db_->Acquire();
    return {conn->Exec(sql), {}};
  } catch (const SqlError& e) {
    return {0, e.what()};
  }
}

void DbInstance::Close() {
  db_->Close();
  dbCache.Remove(Id, this);
}

void DropDbInstance(std::uint64_t id) { dbCache.Take(id); }

std::shared_ptr<DbInstance> GetDbInstance(std::uint64_t id, const DbInfoLoader& getDbInfo,
                                          const QueryLimits& limits) {
  // Id 0 is not cached: each call opens a pool of its own, which lives as long as the returned
  // pointer is held.
  if (id == 0) return openDbInstance(0, getDbInfo, limits);
  return dbCache.GetOrOpen(id, [&] { return openDbInstance(id, getDbInfo, limits); });
}

}  // namespace db
