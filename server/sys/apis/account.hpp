#pragma once
// The account routes: login, the account list and the roles of an account.
#include <memory>

namespace application {
class IAccount;
class IResource;
class IRole;
}  // namespace application
namespace ctx { class ReqCtx; }

namespace apis {

struct Account {
  std::shared_ptr<application::IAccount> AccountApp;
  std::shared_ptr<application::IResource> ResourceApp;
  std::shared_ptr<application::IRole> RoleApp;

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
};

}  // namespace apis
