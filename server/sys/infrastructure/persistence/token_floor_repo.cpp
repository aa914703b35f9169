/*
 * Stores one floor per account and lets callers fetch the floors above a given value. Raising is a
 * single upsert, so concurrent instances cannot overwrite a higher floor with a lower one.
 */
#include "server/sys/infrastructure/persistence/token_floor_repo.hpp"

#include "base/global/global.hpp"
#include "base/model/db.hpp"
#include "base/model/db_error.hpp"

#include <string_view>

namespace persistence {

std::shared_ptr<repository::TokenFloor> TokenFloorDao;

namespace {

// MySQL evaluates these assignments from left to right, so update_time must come before ended_at
// to compare with the old floor. With 500 stored, raising to 700 changes both columns, and raising
// to 300 changes neither. In the reverse order 700 would be compared with 700 and the time would
// stay old.
constexpr std::string_view kRaiseSql =
    "INSERT INTO t_account_token_floor (account_id, ended_at, update_time) VALUES (?, ?, NOW(6)) "
    "ON DUPLICATE KEY UPDATE update_time = IF(VALUES(ended_at) > ended_at, VALUES(update_time), update_time), "
    "ended_at = GREATEST(ended_at, VALUES(ended_at))";
// The comparison is strict: a floor equal to since is not returned.
constexpr std::string_view kSinceSql = "SELECT account_id, ended_at FROM t_account_token_floor WHERE ended_at > ?";

model::Db& db() {
  if (!global::Db) throw model::DbError("the database is not open");
  return *global::Db;
}

class tokenFloorRepo final : public repository::TokenFloor {
 public:
  void Raise(std::uint64_t accountId, std::int64_t floor) override {
    const std::vector<model::SqlValue> params{model::ToSql(accountId), model::ToSql(floor)};
    db().Exec(kRaiseSql, params);
  }

  std::vector<std::pair<std::uint64_t, std::int64_t>> Since(std::int64_t since) override {
    const std::vector<model::SqlValue> params{model::ToSql(since)};
    std::vector<std::pair<std::uint64_t, std::int64_t>> out;
    for (const auto& row : db().Query(kSinceSql, params).Rows)
      out.emplace_back(model::detail::SqlToUint(row[0], "account_id"), model::detail::SqlToInt(row[1], "ended_at"));
    return out;
  }
};

}  // namespace

std::shared_ptr<repository::TokenFloor> NewTokenFloorRepo() { return std::make_shared<tokenFloorRepo>(); }

}  // namespace persistence
