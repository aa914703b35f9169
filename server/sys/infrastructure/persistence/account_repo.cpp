/*
 * Reads and writes accounts along two paths. Operations that fit whole records go to the model
 * helpers, while lookups and updates that must name their exact columns use the SQL below, mostly
 * through query and exec. Values are bound to the question marks, so their order in the parameter
 * list has to follow the statement text. The repository object has no state of its own; the
 * connection is looked up when a statement runs.
 */
#include "server/sys/infrastructure/persistence/account_repo.hpp"

#include "base/global/global.hpp"
#include "base/model/db.hpp"

#include <string_view>

namespace persistence {

// Null until the result of NewAccountRepo is assigned to it, so that has to happen before the
// first use.
std::shared_ptr<repository::Account> AccountDao;

namespace {

// Enabled accounts for which no enabled permission resource is missing from
// what their enabled roles grant.
constexpr std::string_view kFullAdministratorsSql =
    "SELECT a.id FROM t_account a WHERE a.status = 1 AND NOT EXISTS (SELECT 1 FROM t_resource m WHERE m.status = 1 "
    "AND m.type <> 1 AND m.id NOT IN (SELECT rr.resource_id FROM t_account_role ar JOIN t_role r ON r.id = "
    "ar.role_id AND r.status = 1 JOIN t_role_resource rr ON rr.role_id = r.id WHERE ar.account_id = a.id)) ORDER "
    "BY a.id";

// Should several rows match, the order makes the lowest id the answer every time.
constexpr std::string_view kIdByUsernameSql = "SELECT id FROM t_account WHERE username = ? ORDER BY id LIMIT 1";
// The columns are spelled out because a record update writes non-empty fields; this way a status
// of 0 reaches the row too.
constexpr std::string_view kUpdateStatusSql =
    "UPDATE t_account SET status = ?, update_time = ?, modifier_id = ?, modifier = ? WHERE id = ?";
constexpr std::string_view kUpdatePasswordSql =
    "UPDATE t_account SET password = ?, update_time = ?, modifier_id = ?, modifier = ? WHERE id = ?";

// Tests the handle on every call, so a database that is not open surfaces as model::DbError and
// not as a null dereference.
model::ResultSet query(std::string_view sql, const std::vector<model::SqlValue>& params) {
  if (!global::Db) throw model::DbError("the database is not open");
  return global::Db->Query(sql, params);
}

void exec(std::string_view sql, const std::vector<model::SqlValue>& params) {
  if (!global::Db) throw model::DbError("the database is not open");
  global::Db->Exec(sql, params);
}

/// The first column of every row as an id.
std::vector<std::uint64_t> ids(const model::ResultSet& rs) {
  // Reads column 0 of the row, so a statement passed through here has to select the id first.
  std::vector<std::uint64_t> out;
  out.reserve(rs.Rows.size());
  for (const auto& row : rs.Rows) out.push_back(static_cast<std::uint64_t>(model::detail::SqlToInt(row[0], "id")));
  return out;
}

class accountRepo final : public repository::Account {
 public:
  // The condition is input and output at once: its user name and password select the row, and the
  // row found then replaces the whole record. When nothing matches, NotFoundError is thrown and
  // the condition keeps its values.
  void GetAccount(entity::Account& condition, const model::Columns& cols) override {
    // Both columns are compared even when empty, which a condition record
    // would skip: an empty user name must never match by the password alone.
    const auto& names = model::ColumnsOf<entity::Account>().Names;
    // Identifiers cannot be bound as parameters, so the column list becomes part of the text.
    // Names a and b give `a`,`b`, and an empty cols selects all the mapped columns.
    std::string select;
    for (const auto& c : cols.empty() ? names.Columns : names.Resolve(cols))
      select += (select.empty() ? "`" : ",`") + c + "`";
    const auto sql = "SELECT " + select + " FROM `" + model::TableName<entity::Account>() +
                     "` WHERE `username` = ? AND `password` = ? ORDER BY `id` LIMIT 1";
    std::vector<entity::Account> rows;
    model::GetListBySql2Model(sql, rows, condition.Username, condition.Password);
    if (rows.empty()) throw model::NotFoundError();
    condition = std::move(rows.front());
  }

  model::PageJson GetPageList(const entity::Account& condition, const model::PageParam& pageParam,
                                const model::OrderBy& orderBy, const model::Match& match) override {
    return model::WritePage<entity::Account, vo::AccountManageVO>(pageParam, condition, orderBy, match);
  }

  std::optional<entity::Account> GetById(std::uint64_t id, const model::Columns& cols) override {
    return model::FindById<entity::Account>(id, cols);
  }

  // No match is an ordinary outcome here and gives nullopt, unlike GetAccount, which throws.
  std::optional<std::uint64_t> FindIdByUsername(const std::string& username) override {
    const auto found = ids(query(kIdByUsernameSql, {model::ToSql(username)}));
    if (found.empty()) return std::nullopt;
    return found.front();
  }

  void Create(entity::Account& account) override { model::Insert(account); }

  void UpdateStatus(const entity::Account& a) override {
    // The id is bound last because its mark stands in the WHERE clause, after the four assigned
    // columns.
    exec(kUpdateStatusSql, {model::ToSql(a.Status), model::ToSql(a.UpdateTime), model::ToSql(a.ModifierId),
                            model::ToSql(a.Modifier), model::ToSql(a.Id)});
  }

  void UpdatePassword(const entity::Account& a) override {
    exec(kUpdatePasswordSql, {model::ToSql(a.Password), model::ToSql(a.UpdateTime), model::ToSql(a.ModifierId),
                              model::ToSql(a.Modifier), model::ToSql(a.Id)});
  }

  std::vector<std::uint64_t> FullAdministratorIds() override { return ids(query(kFullAdministratorsSql, {})); }
};

}  // namespace

std::shared_ptr<repository::Account> NewAccountRepo() { return std::make_shared<accountRepo>(); }

}  // namespace persistence
