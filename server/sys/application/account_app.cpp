/*
 * Puts the account rules in front of the repository. Plain reads pass straight through, while each
 * change checks its input, loads or looks up the account concerned, and writes only once the
 * checks have passed. Refusals go through biz::IsTrue, and the database calls of a change run
 * inside MustWrite with the message for that operation. Disabling an account or setting its
 * password ends its tokens as the last step, after the row has been written.
 */
#include "server/sys/application/account_app.hpp"

#include "base/biz/assert.hpp"
#include "base/utils/crypto_utils.hpp"
#include "base/utils/str_utils.hpp"
#include "base/biz/must_write.hpp"
#include "server/sys/application/account_tokens.hpp"
#include "server/sys/domain/repository/account.hpp"

#include <algorithm>
#include <chrono>

namespace application {

// Null until start-up assigns it, so nothing may call through it before then.
std::shared_ptr<IAccount> Account;

namespace {

constexpr std::size_t kMaxUsernameLength = 64;  // the column's width

// The minimum is measured with utils::StrLen but the maximum with size(), which counts bytes. Text
// in multi-byte characters therefore meets the upper bound sooner: 100 characters of three bytes
// each make 300 bytes and are refused.
void checkPassword(const std::string& password) {
  biz::IsTrue(utils::StrLen(password) >= kMinPasswordLength,
              "密码长度不能少于" + std::to_string(kMinPasswordLength) + "位");
  biz::IsTrue(password.size() <= kMaxPasswordBytes, "密码长度不能超过" + std::to_string(kMaxPasswordBytes) + "字节");
}

void checkUsername(const std::string& username) {
  // Needed beside the next check, because an empty name equals its own trimmed form and would pass
  // there.
  biz::IsTrue(!utils::StrTrim(username, " \t\r\n").empty(), "用户名不能为空");
  // Trimming must change nothing: a name with a trailing space is refused, not quietly stored
  // without it.
  biz::IsTrue(utils::StrTrim(username, " \t\r\n") == username, "用户名首尾不能有空白");
  biz::IsTrue(utils::StrLen(username) <= kMaxUsernameLength,
              "用户名不能超过" + std::to_string(kMaxUsernameLength) + "个字符");
}

// Changes only the entity in memory, so it has to run before the repository call that stores it.
void stampModifier(entity::Account& a, const model::LoginAccount& by) {
  a.UpdateTime = std::chrono::system_clock::now();
  a.ModifierId = by.Id;
  a.Modifier = by.Username;
}

class accountApp final : public IAccount {
 public:
  accountApp(std::shared_ptr<repository::Account> repo, std::shared_ptr<AccountTokens> tokens)
      : repo_(std::move(repo)), tokens_(std::move(tokens)) {}

  void GetAccount(entity::Account& condition, const model::Columns& cols) override {
    repo_->GetAccount(condition, cols);
  }

  model::PageJson GetPageList(const entity::Account& condition, const model::PageParam& pageParam,
                                const model::OrderBy& orderBy, const model::Match& match) override {
    return repo_->GetPageList(condition, pageParam, orderBy, match);
  }

  std::optional<std::uint64_t> FindIdByUsername(const std::string& username) override {
    return repo_->FindIdByUsername(username);
  }

  std::optional<entity::Account> FindById(std::uint64_t id) override {
    std::optional<entity::Account> a;
    // Password is left out of the requested columns, unlike in mustGet, and a missing account
    // comes back as an empty optional instead of a refusal.
    MustWrite("读取账号信息失败", [&] { a = repo_->GetById(id, {"Id", "Username", "Status"}); });
    return a;
  }

  std::uint64_t Create(const std::string& username, const std::string& password, int status,
                       const model::LoginAccount& by) override {
    // The input checks come before the first database access, so a malformed request costs no
    // query.
    checkUsername(username);
    checkPassword(password);
    biz::IsTrue(status == 0 || status == 1, "账号状态只能是1(启用)或0(禁用)");
    std::optional<std::uint64_t> taken;
    // This lookup exists to give an ordinary duplicate its own message before an insert is tried.
    MustWrite("添加账号失败", [&] { taken = repo_->FindIdByUsername(username); });
    biz::IsTrue(!taken, "该用户名已存在");
    entity::Account a;
    a.Username = username;
    a.Password = utils::Md5(password);
    a.Status = static_cast<std::int8_t>(status);
    a.SetBaseInfo(&by);
    // The unique key on the user name still refuses a name taken meanwhile.
    MustWrite("添加账号失败", [&] { repo_->Create(a); });
    // The id is read from the entity after the repository has been handed it for the insert.
    return a.Id;
  }

  void ChangeStatus(std::uint64_t id, int status, const model::LoginAccount& by) override {
    biz::IsTrue(status == 0 || status == 1, "账号状态只能是1(启用)或0(禁用)");
    // Holds for both directions: the caller can neither disable nor enable its own account.
    biz::IsTrue(id != by.Id, "不能修改自己的账号状态");
    auto a = mustGet(id);
    // Only disabling can reduce the number of full administrators, so enabling skips this query.
    if (status != 1) {
      std::vector<std::uint64_t> admins;
      MustWrite("修改账号状态失败", [&] { admins = repo_->FullAdministratorIds(); });
      const bool isAdmin = std::find(admins.begin(), admins.end(), id) != admins.end();
      // With administrators {3}, disabling 3 is refused and disabling 5 is allowed, since 5 is not
      // in the list; with {3, 9}, disabling 3 is allowed because 9 remains.
      biz::IsTrue(!isAdmin || admins.size() > 1, "不能禁用最后一个拥有全部权限的可用账号");
    }
    a.Status = static_cast<std::int8_t>(status);
    stampModifier(a, by);
    MustWrite("修改账号状态失败", [&] { repo_->UpdateStatus(a); });
    // Its tokens, codes, open terminals and running scripts stop working
    // now; a new sign-in is refused while it stays disabled.
    if (status != 1) tokens_->End(id);
  }

  void ResetPassword(std::uint64_t id, const std::string& password, const model::LoginAccount& by) override {
    biz::IsTrue(id != by.Id, "不能重置自己的密码, 请使用修改密码");
    checkPassword(password);
    auto a = mustGet(id);
    // The new password is stored before the tokens end. If ending them raises, the caller sees an
    // error although the new password already applies.
    setPassword(a, password, by);
    // Whoever holds the old password loses what it opened.
    tokens_->End(id);
  }

  void ChangeOwnPassword(const model::LoginAccount& by, const std::string& oldPassword,
                         const std::string& newPassword) override {
    checkPassword(newPassword);
    auto a = mustGet(by.Id);
    // Only the digest is stored, so the old password is digested in the same way and the digests
    // are compared.
    biz::IsTrue(a.Password == utils::Md5(oldPassword), "原密码错误");
    setPassword(a, newPassword, by);
    tokens_->End(by.Id);  // the caller's own token too: it signs in anew
  }

 private:
  // Refuses a missing account, so callers can use the result without a check. Only the four listed
  // columns are requested; callers should rely on no other field.
  entity::Account mustGet(std::uint64_t id) {
    std::optional<entity::Account> a;
    MustWrite("读取账号信息失败", [&] { a = repo_->GetById(id, {"Id", "Username", "Password", "Status"}); });
    biz::IsTrue(a.has_value(), "该账号不存在");
    return *a;
  }

  // Does not check the password itself: callers run checkPassword first.
  void setPassword(entity::Account& a, const std::string& password, const model::LoginAccount& by) {
    a.Password = utils::Md5(password);
    stampModifier(a, by);
    MustWrite("修改密码失败", [&] { repo_->UpdatePassword(a); });
  }

  std::shared_ptr<repository::Account> repo_;
  std::shared_ptr<AccountTokens> tokens_;
};

}  // namespace

std::shared_ptr<IAccount> NewAccountApp(std::shared_ptr<repository::Account> accountRepo,
                                        std::shared_ptr<AccountTokens> tokens) {
  return std::make_shared<accountApp>(std::move(accountRepo), std::move(tokens));
}

}  // namespace application
