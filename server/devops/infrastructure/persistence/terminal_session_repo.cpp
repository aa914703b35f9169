/*
 * Keeps the index rows of terminal sessions: a row is inserted at the start, may get its file name
 * later, and is closed with an end time and a reason. A NULL end_time means the session is open,
 * and the closing updates, the open-only filter and the expiry list all rely on that. Paging
 * builds one WHERE clause with its parameters and uses it for both the count and the rows.
 */
#include "server/devops/infrastructure/persistence/terminal_session_repo.hpp"

#include "base/model/operations.hpp"

#include <utility>

namespace persistence {

std::shared_ptr<repository::TerminalSession> TerminalSessionDao;

namespace {

// Builds the WHERE clause and appends its values to params in the same order as the question
// marks. Unset fields add nothing, so an empty filter gives an empty string. Machine 7 with
// OpenOnly gives " WHERE `machine_id` = ? AND `end_time` IS NULL" and the single value 7.
std::string whereOf(const entity::TerminalSessionFilter& f, std::vector<model::SqlValue>& params) {
  std::string where;
  const auto add = [&](std::string term) { where += (where.empty() ? " WHERE " : " AND ") + std::move(term); };
  if (f.MachineId != 0) {
    add("`machine_id` = ?");
    params.emplace_back(f.MachineId);
  }
  if (!f.Account.empty()) {
    add("`account_name` = ?");
    params.emplace_back(f.Account);
  }
  // The time range is half open: a session starting exactly at Start is included, one starting
  // exactly at End is not, so adjoining ranges do not overlap.
  if (f.Start) {
    add("`start_time` >= ?");
    params.emplace_back(*f.Start);
  }
  if (f.End) {
    add("`start_time` < ?");
    params.emplace_back(*f.End);
  }
  if (f.OpenOnly) add("`end_time` IS NULL");
  return where;
}

class terminalSessionRepo : public repository::TerminalSession {
 public:
  void Insert(entity::TerminalSession& s) override { model::Insert(s); }

  void SetFileName(std::uint64_t id, const std::string& fileName) override {
    const std::vector<model::SqlValue> params{fileName, id};
    model::detail::CurrentDb()->Exec("UPDATE `t_terminal_session` SET `file_name` = ? WHERE `id` = ?", params);
  }

  // Only an open row matches, so the first close wins: a second one changes neither the reason nor
  // the byte count.
  void Close(std::uint64_t id, const std::string& reason, std::int64_t bytes) override {
    const std::vector<model::SqlValue> params{model::SqlValue(std::chrono::system_clock::now()), reason, bytes, id};
    model::detail::CurrentDb()->Exec(
        "UPDATE `t_terminal_session` SET `end_time` = ?, `end_reason` = ?, `bytes` = ? WHERE `id` = ? AND "
        "`end_time` IS NULL",
        params);
  }

  // Closes what one instance left open and returns how many rows that changed. The bytes column is
  // not touched, as no count is passed in.
  std::uint64_t CloseOpenOf(const std::string& instance, const std::string& reason) override {
    const std::vector<model::SqlValue> params{model::SqlValue(std::chrono::system_clock::now()), reason, instance};
    return model::detail::CurrentDb()
        ->Exec("UPDATE `t_terminal_session` SET `end_time` = ?, `end_reason` = ? WHERE `instance` = ? AND "
               "`end_time` IS NULL",
               params)
        .AffectedRows;
  }

  std::optional<entity::TerminalSession> GetById(std::uint64_t id) override {
    return model::FindById<entity::TerminalSession>(id);
  }

  model::PageResult GetPage(const entity::TerminalSessionFilter& filter, const model::PageParam& page) override {
    std::vector<model::SqlValue> params;
    const auto where = whereOf(filter, params);
    const auto db = model::detail::CurrentDb();
    // The count has to run before the page's SQL is built: LimitClause is handed the same params,
    // while the count has question marks for the filter alone.
    const auto count = db->Query("SELECT COUNT(*) FROM `t_terminal_session`" + where, params);
    const auto total = count.Rows.empty() ? 0 : model::detail::SqlToInt(count.Rows[0][0], "COUNT(*)");
    // With no matches the row query is skipped and the caller gets an empty JSON array.
    if (total == 0) return model::PageResult{0, boost::json::array()};
    const auto sql = model::detail::SelectSql("t_terminal_session",
                                              model::ColumnsOf<entity::TerminalSession>().Names.Columns) +
                     where + " ORDER BY `id` DESC" + model::detail::LimitClause(page, params);
    const auto rows = model::detail::ReadRows<entity::TerminalSession>(db->Query(sql, params));
    return model::PageResult{total, utils::ToJson(rows)};
  }

  std::vector<entity::TerminalSession> ListExpired(std::chrono::system_clock::time_point before,
                                                   std::uint64_t limit) override {
    std::vector<entity::TerminalSession> rows;
    // Open sessions are left out however old they are. The limit bounds one batch, lowest ids
    // first, so a caller with more to expire has to ask again.
    model::GetListBySql2Model(
        "SELECT * FROM `t_terminal_session` WHERE `start_time` < ? AND `end_time` IS NOT NULL ORDER BY `id` LIMIT ?",
        rows, before, limit);
    return rows;
  }

  void Delete(std::uint64_t id) override { model::DeleteById(entity::TerminalSession{}, id); }
};

}  // namespace

std::shared_ptr<repository::TerminalSession> NewTerminalSessionRepo() {
  return std::make_shared<terminalSessionRepo>();
}

}  // namespace persistence
