#pragma once
// Accounts: reading them, and the rules for creating accounts, switching them
// on and off and setting their passwords.
#include "base/model/operations.hpp"
#include "base/model/result.hpp"
#include "server/sys/apis/vo/account.hpp"
#include "server/sys/domain/entity/account.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace repository { class Account; }

namespace application {

class IAccount {
 public:
  virtual ~IAccount() = default;

  /// See repository::Account::GetAccount.
  virtual void GetAccount(entity::Account& condition, const model::Columns& cols) = 0;
  virtual model::PageJson GetPageList(const entity::Account& condition, const model::PageParam& pageParam,
                                        const model::OrderBy& orderBy, const model::Match& match) = 0;
  /// See repository::Account::FindIdByUsername.
  virtual std::optional<std::uint64_t> FindIdByUsername(const std::string& username) = 0;
  /// The account's id, user name and status, or nothing when there is no
  /// such account.
  virtual std::optional<entity::Account> FindById(std::uint64_t id) = 0;

  /// Creates an enabled (status 1) or disabled (0) account with the password's
  /// digest. The user name must be non-blank, at most 64 characters, without
  /// blanks at either end and not yet taken ("该用户名已存在"); the password at
  /// least kMinPasswordLength characters. Gives the new id.
  virtual std::uint64_t Create(const std::string& username, const std::string& password, int status,
                               const model::LoginAccount& by) = 0;
  /// Enables (1) or disables (0) another account. Refuses the caller's own
  /// account and disabling the last enabled account that holds every
  /// permission code. A disabled account loses its tokens and registered
  /// codes at once.
  virtual void ChangeStatus(std::uint64_t id, int status, const model::LoginAccount& by) = 0;
  /// Sets another account's password; its earlier tokens end.
  virtual void ResetPassword(std::uint64_t id, const std::string& password, const model::LoginAccount& by) = 0;
  /// Sets the caller's own password after checking the old one ("原密码错误");
  /// every earlier token of the account ends, the caller's own too.
  virtual void ChangeOwnPassword(const model::LoginAccount& by, const std::string& oldPassword,
                                 const std::string& newPassword) = 0;
};

/// The shortest password an account may be given, in characters.
inline constexpr std::size_t kMinPasswordLength = 8;
/// The longest password, in bytes; sign-in checks none longer.
inline constexpr std::size_t kMaxPasswordBytes = 256;

class AccountTokens;

/// tokens ends an account's tokens when it is disabled or its password set.
std::shared_ptr<IAccount> NewAccountApp(std::shared_ptr<repository::Account> accountRepo,
                                        std::shared_ptr<AccountTokens> tokens);

/// The process-wide account service, created at start-up.
extern std::shared_ptr<IAccount> Account;

}  // namespace application
