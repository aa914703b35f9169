#pragma once
// The account routes: login, the account list, the roles of an account, and
// creating accounts, switching them on and off and setting passwords.
#include "base/model/model.hpp"
#include "server/sys/domain/entity/account.hpp"

#include <boost/json.hpp>

#include <memory>
#include <string>

namespace application {
class IAccount;
class IResource;
class IRole;
class LoginThrottle;
class ITotp;
class SignInTickets;
class AccountTokens;
}  // namespace application
namespace ctx { class ReqCtx; }

namespace apis {

struct Account {
  std::shared_ptr<application::IAccount> AccountApp;
  std::shared_ptr<application::IResource> ResourceApp;
  std::shared_ptr<application::IRole> RoleApp;
  std::shared_ptr<application::LoginThrottle> Throttle;  // slows failed sign-ins
  std::shared_ptr<application::ITotp> TotpApp;
  std::shared_ptr<application::SignInTickets> Tickets;  // between the steps of a sign-in
  std::shared_ptr<application::AccountTokens> Tokens;   // ends them at sign-out

  /// Checks user name and password, stores the account's permission codes and
  /// answers the token with the account's menu tree and codes. An account
  /// with a second factor gets a ticket for LoginTotp instead; with
  /// server.totp-required, one without a second factor gets a ticket for the
  /// enrolment routes.
  void Login(ctx::ReqCtx& rc);
  /// The second step (body: ticket, code): a one-time or recovery code
  /// finishes the sign-in with Login's answer.
  void LoginTotp(ctx::ReqCtx& rc);
  /// A new, not yet active second factor for the caller (token, or body:
  /// ticket of an enrolment): answers secret and otpauthUrl.
  void TotpSetup(ctx::ReqCtx& rc);
  /// Activates it (body: code, and the ticket of an enrolment): answers the
  /// recovery codes, with an enrolment ticket also Login's answer.
  void TotpEnable(ctx::ReqCtx& rc);
  /// Removes the caller's own second factor (body: code).
  void TotpDisable(ctx::ReqCtx& rc);
  /// Removes the path account's second factor.
  void ResetTotp(ctx::ReqCtx& rc);
  /// The ids of the accounts with an active second factor.
  void TotpAccounts(ctx::ReqCtx& rc);
  /// Whether the caller's own second factor is active: {active}.
  void TotpStatus(ctx::ReqCtx& rc);
  /// The caller's own account as stored now: {id, username, status}; a
  /// page asks it now and then to learn that the account was disabled.
  void Self(ctx::ReqCtx& rc);
  /// One page of accounts, highest id first; with the query parameter
  /// keyword, only those whose user name contains it.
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
  /// Signs the caller out: every token of the account ends, this one too.
  void Logout(ctx::ReqCtx& rc);

 private:
  /// Registers the account's permission codes and gives Login's answer.
  boost::json::value signInAnswer(const entity::Account& account);
  /// The account an enrolment route acts for: the token's, else that of a
  /// live enrolment ticket; refuses like a missing token otherwise.
  model::LoginAccount enrolling(ctx::ReqCtx& rc, const std::string& ticket);
};

}  // namespace apis
