/*
 * Keeps an account's second factor in one row that goes from pending to active and is finally
 * deleted. SavePending stores a secret, Activate turns that same secret on, and TakeStep and
 * ReplaceRecoveryHashes then work on the active row. These later changes are single UPDATE
 * statements whose WHERE clause names the state the caller expects. The affected row count
 * therefore tells whether the change took place, and concurrent callers need no lock in this code.
 */
#include "server/sys/infrastructure/persistence/account_totp_repo.hpp"

#include "base/global/global.hpp"
#include "base/model/db.hpp"
#include "base/model/db_error.hpp"

#include <string_view>

namespace persistence {

std::shared_ptr<repository::AccountTotp> AccountTotpDao;

namespace {

constexpr std::string_view kGetSql =
    "SELECT account_id, secret, active, recovery_codes, last_step FROM t_account_totp WHERE account_id = ?";
// Relies on a unique key on account_id. A new row starts pending with no recovery codes and step
// 0. For an existing row both assignments test active, so a pending secret is replaced while an
// active one stays as it is.
constexpr std::string_view kSavePendingSql =
    "INSERT INTO t_account_totp (account_id, create_time, update_time, secret, active, recovery_codes, last_step) "
    "VALUES (?, NOW(6), NOW(6), ?, 0, NULL, 0) ON DUPLICATE KEY UPDATE "
    "update_time = IF(active = 0, VALUES(update_time), update_time), "
    "secret = IF(active = 0, VALUES(secret), secret)";
// Matching the secret as well ties activation to the one the caller checked; if another
// SavePending has replaced it meanwhile, no row matches.
constexpr std::string_view kActivateSql =
    "UPDATE t_account_totp SET active = 1, recovery_codes = ?, last_step = ?, update_time = NOW(6) "
    "WHERE account_id = ? AND active = 0 AND secret = ?";
// The comparison lets a step through once. With 100 stored, step 101 is taken and stored; a second
// 101, or a late 100, then changes no row.
constexpr std::string_view kTakeStepSql =
    "UPDATE t_account_totp SET last_step = ? WHERE account_id = ? AND active = 1 AND last_step < ?";
// Compare and swap on the stored text: of two callers that start from the same list, the second no
// longer finds it and changes nothing.
constexpr std::string_view kReplaceRecoverySql =
    "UPDATE t_account_totp SET recovery_codes = ?, update_time = NOW(6) "
    "WHERE account_id = ? AND active = 1 AND recovery_codes = ?";
constexpr std::string_view kDeleteSql = "DELETE FROM t_account_totp WHERE account_id = ?";
constexpr std::string_view kActiveIdsSql = "SELECT account_id FROM t_account_totp WHERE active = 1 ORDER BY account_id";

model::Db& db() {
  if (!global::Db) throw model::DbError("the database is not open");
  return *global::Db;
}

// Two hashes a and b become "a,b", and an empty list becomes empty text. A hash must not contain a
// comma, or splitHashes would return it in pieces.
std::string joinHashes(const std::vector<std::string>& hashes) {
  std::string out;
  for (const auto& h : hashes) out += (out.empty() ? "" : ",") + h;
  return out;
}

// Reverses joinHashes. For "a,b" the first pass takes "a" and leaves "b"; the second finds no
// comma, takes the rest and empties the text, which ends the loop. Empty text yields no entries.
std::vector<std::string> splitHashes(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

class accountTotpRepo final : public repository::AccountTotp {
 public:
  std::optional<entity::AccountTotp> Get(std::uint64_t accountId) override {
    const std::vector<model::SqlValue> params{model::ToSql(accountId)};
    const auto rs = db().Query(kGetSql, params);
    if (rs.Rows.empty()) return std::nullopt;
    const auto& row = rs.Rows.front();
    entity::AccountTotp t;
    t.AccountId = model::detail::SqlToUint(row[0], "account_id");
    t.Secret = model::detail::SqlToString(row[1], "secret");
    t.Active = model::detail::SqlToInt(row[2], "active") == 1;
    // A pending row holds NULL here, which leaves the list of hashes untouched instead of being
    // converted to a string.
    if (!std::holds_alternative<std::monostate>(row[3]))
      t.RecoveryHashes = splitHashes(model::detail::SqlToString(row[3], "recovery_codes"));
    t.LastStep = model::detail::SqlToInt(row[4], "last_step");
    return t;
  }

  bool SavePending(std::uint64_t accountId, const std::string& sealedSecret) override {
    const std::vector<model::SqlValue> params{model::ToSql(accountId), model::ToSql(sealedSecret)};
    db().Exec(kSavePendingSql, params);
    // The upsert succeeds even when it leaves an active row alone, so the row is read back. The
    // answer is true if it is still pending with this very secret, and false if it is active,
    // gone, or holds the secret of a competing call.
    const auto now = Get(accountId);
    return now && !now->Active && now->Secret == sealedSecret;
  }

  bool Activate(std::uint64_t accountId, const std::string& sealedSecret,
                const std::vector<std::string>& recoveryHashes, std::int64_t step) override {
    // The order follows the marks in the SQL, not the arguments. Storing the step as last_step
    // means TakeStep will refuse that same step afterwards.
    const std::vector<model::SqlValue> params{model::ToSql(joinHashes(recoveryHashes)), model::ToSql(step),
                                              model::ToSql(accountId), model::ToSql(sealedSecret)};
    return db().Exec(kActivateSql, params).AffectedRows == 1;
  }

  bool TakeStep(std::uint64_t accountId, std::int64_t step) override {
    // The step is bound twice, once as the new value and once as the bound the stored one must lie
    // below.
    const std::vector<model::SqlValue> params{model::ToSql(step), model::ToSql(accountId), model::ToSql(step)};
    return db().Exec(kTakeStepSql, params).AffectedRows == 1;
  }

  // The lists are compared as joined text, so before must hold the stored hashes in their stored
  // order. False means the row is absent, not active, or has changed since it was read.
  bool ReplaceRecoveryHashes(std::uint64_t accountId, const std::vector<std::string>& before,
                             const std::vector<std::string>& after) override {
    const std::vector<model::SqlValue> params{model::ToSql(joinHashes(after)), model::ToSql(accountId),
                                              model::ToSql(joinHashes(before))};
    return db().Exec(kReplaceRecoverySql, params).AffectedRows == 1;
  }

  // Removes a pending row as well as an active one; false means the account had neither.
  bool Delete(std::uint64_t accountId) override {
    const std::vector<model::SqlValue> params{model::ToSql(accountId)};
    return db().Exec(kDeleteSql, params).AffectedRows > 0;
  }

  std::vector<std::uint64_t> ActiveAccountIds() override {
    std::vector<std::uint64_t> out;
    for (const auto& row : db().Query(kActiveIdsSql).Rows) out.push_back(model::detail::SqlToUint(row[0], "account_id"));
    return out;
  }
};

}  // namespace

std::shared_ptr<repository::AccountTotp> NewAccountTotpRepo() { return std::make_shared<accountTotpRepo>(); }

}  // namespace persistence
