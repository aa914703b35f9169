/*
 * Builds its statements at run time, because the number of rows inserted and the filter terms vary
 * from call to call. The text receives question marks and the values go into a parameter list, so
 * both have to grow in the same order. Listing shares one WHERE clause between the count and the
 * page, which keeps the total consistent with the filter.
 */
#include "server/sys/infrastructure/persistence/op_log_repo.hpp"

#include "base/model/operations.hpp"

#include <string>
#include <utility>

namespace persistence {

std::shared_ptr<repository::OpLog> OpLogDao;

namespace {

// Eleven columns, matched by eleven marks in kRowMarks and eleven pushes per entry in InsertAll. A
// new column has to be added in all three places, at the same position.
constexpr std::string_view kColumns =
    "`create_time`,`account_id`,`account_name`,`client_addr`,`method`,`route`,`description`,`params`,`result_code`,"
    "`result_msg`,`duration_ms`";
constexpr std::string_view kRowMarks = "(?,?,?,?,?,?,?,?,?,?,?)";

/// The text as a LIKE pattern that matches it anywhere, its own %, _ and
/// backslash taken literally.
std::string containsPattern(const std::string& text) {
  // For the text 50% the result is %50\%%: the outer signs match anything, the escaped one matches
  // itself.
  std::string out = "%";
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

// Appends to params in step with the marks it writes. An account bob with the result "failed"
// gives WHERE `account_name` = ? AND `result_code` <> 200 and one parameter; an empty filter gives
// empty text, which lets all rows through.
std::string whereOf(const entity::OpLogFilter& f, std::vector<model::SqlValue>& params) {
  std::string where;
  const auto add = [&](std::string term) { where += (where.empty() ? " WHERE " : " AND ") + std::move(term); };
  if (!f.Account.empty()) {
    add("`account_name` = ?");
    params.emplace_back(f.Account);
  }
  if (!f.Text.empty()) {
    add("(`route` LIKE ? OR `description` LIKE ?)");
    params.emplace_back(containsPattern(f.Text));
    params.emplace_back(containsPattern(f.Text));
  }
  // Any other value of Result adds no term, so successes and failures are both listed.
  if (f.Result == "ok") add("`result_code` = 200");
  if (f.Result == "failed") add("`result_code` <> 200");
  // The range includes its start and excludes its end, so adjoining ranges do not list an entry
  // twice.
  if (f.Start) {
    add("`create_time` >= ?");
    params.emplace_back(*f.Start);
  }
  if (f.End) {
    add("`create_time` < ?");
    params.emplace_back(*f.End);
  }
  return where;
}

class opLogRepo : public repository::OpLog {
 public:
  void InsertAll(const std::vector<entity::OpLog>& entries) override {
    // Without rows the statement would end after VALUES, which is not valid SQL.
    if (entries.empty()) return;
    std::string sql = "INSERT INTO `t_op_log` (" + std::string(kColumns) + ") VALUES ";
    std::vector<model::SqlValue> params;
    params.reserve(entries.size() * 11);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      sql += (i == 0 ? "" : ",") + std::string(kRowMarks);
      params.push_back(model::ToSql(e.CreateTime));
      params.push_back(model::ToSql(e.AccountId));
      params.push_back(model::ToSql(e.AccountName));
      params.push_back(model::ToSql(e.ClientAddr));
      params.push_back(model::ToSql(e.Method));
      params.push_back(model::ToSql(e.Route));
      params.push_back(model::ToSql(e.Description));
      params.push_back(model::ToSql(e.Params));
      params.push_back(model::ToSql(e.ResultCode));
      params.push_back(model::ToSql(e.ResultMsg));
      params.push_back(model::ToSql(e.DurationMs));
    }
    model::detail::CurrentDb()->Exec(sql, params);
  }

  // Counts first, then reads the page with the same clause and parameters. LimitClause also
  // receives params, so it has to come after the count, whose text has no limit.
  model::PageResult GetPage(const entity::OpLogFilter& filter, const model::PageParam& page) override {
    std::vector<model::SqlValue> params;
    const auto where = whereOf(filter, params);
    const auto db = model::detail::CurrentDb();
    const auto count = db->Query("SELECT COUNT(*) FROM `t_op_log`" + where, params);
    const auto total = count.Rows.empty() ? 0 : model::detail::SqlToInt(count.Rows[0][0], "COUNT(*)");
    // Nothing matches, so the second query is skipped and the page carries an empty array.
    if (total == 0) return model::PageResult{0, boost::json::array()};
    auto sql = model::detail::SelectSql("t_op_log", model::ColumnsOf<entity::OpLog>().Names.Columns) + where +
               " ORDER BY `id` DESC" + model::detail::LimitClause(page, params);
    const auto rows = model::detail::ReadRows<entity::OpLog>(db->Query(sql, params));
    return model::PageResult{total, utils::ToJson(rows)};
  }

  // The limit keeps one statement small; a caller can repeat until fewer than limit rows go. With
  // 2500 old entries and a limit of 1000, the calls return 1000, 1000 and 500.
  std::uint64_t DeleteBefore(std::chrono::system_clock::time_point before, std::uint64_t limit) override {
    const std::vector<model::SqlValue> params{model::SqlValue(before), model::SqlValue(limit)};
    return model::detail::CurrentDb()
        ->Exec("DELETE FROM `t_op_log` WHERE `create_time` < ? ORDER BY `id` LIMIT ?", params)
        .AffectedRows;
  }
};

}  // namespace

std::shared_ptr<repository::OpLog> NewOpLogRepo() { return std::make_shared<opLogRepo>(); }

}  // namespace persistence
