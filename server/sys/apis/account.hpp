#pragma once
// The account routes: login, the account list, the roles of an account, and
// creating accounts, switching them on and off and setting passwords.
#include <memory>

namespace application {
class IAccount;
class IResource;
class IRole;
class LoginThrottle;
}  // namespace application
namespace ctx { class ReqCtx; }

namespace apis {

struct Account {
  std::shared_ptr<application::IAccount> AccountApp;
  std::shared_ptr<application::IResource> ResourceApp;
  std::shared_ptr<application::IRole> RoleApp;
  std::shared_ptr<application::LoginThrottle> Throttle;  // slows failed sign-ins

  /// Checks user name and password, stores the account's permission codes and
  /// answers the token with the account's menu tree and codes.
  void Login(ctx::ReqCtx& rc);
  /// One page of accounts, highest id first.
  void Accounts(ctx::ReqCtx& rc);
  void AccountRoleIds(ctx::ReqCtx& rc);
  void AccountRoles(ctx::ReqCtx& rc);
  /// The account's menus and permissions as one tree.
  void AccountResources(ctx::ReqCtx& rc);
  /// Replaces the account's roles with the body's set.
  void SaveRoles(ctx::ReqCtx& rc);
  /// Creates the account of the body (username, password, status); answers its id.
  void CreateAccount(ctx::ReqCtx& rc);
  /// Enables or disables the path account (body: status 1 or 0).
  void ChangeStatus(ctx::ReqCtx& rc);
  /// Sets the path account's password (body: password).
  void ResetPassword(ctx::ReqCtx& rc);
  /// Sets the caller's own password (body: oldPassword, newPassword).
  void ChangePassword(ctx::ReqCtx& rc);
};

}  // namespace apis
