/*
 * Binds the HTTP routes under sys/accounts to the methods of one account handler. The options
 * after the method give the log entry, the permission required and, as a third value, whether the
 * route is open without a token. Routes that change other accounts name a permission, while those
 * for a user's own session, password or second factor leave it null.
 */
#include "server/sys/routers/account.hpp"

#include "base/ctx/route.hpp"
#include "server/sys/apis/account.hpp"
#include "server/sys/application/account_app.hpp"
#include "server/sys/application/account_tokens.hpp"
#include "server/sys/application/login_throttle.hpp"
#include "server/sys/application/resource_app.hpp"
#include "server/sys/application/role_app.hpp"
#include "server/sys/application/sign_in_ticket.hpp"
#include "server/sys/application/totp_app.hpp"

namespace routers {

void InitAccountRouter(const httpx::RouterGroup& router) {
  // One handler is shared by all the routes below, so any state kept in it would be shared between
  // requests. The services are passed by position and have to keep this order.
  auto a = std::make_shared<apis::Account>(apis::Account{application::Account, application::Resource,
                                                         application::Role, application::SignInThrottle,
                                                         application::Totp, application::Tickets,
                                                         application::Tokens});
  const auto group = router.Group("sys/accounts");
  // Open, since a caller who is signing in has no token yet.
  Route(group, "POST", "login", a, &apis::Account::Login, {ctx::NewLogInfo("用户登录"), nullptr, true});
  // No permission is named, but the route is not open either: a valid token is needed and is
  // enough.
  Route(group, "POST", "logout", a, &apis::Account::Logout, {ctx::NewLogInfo("退出登录"), nullptr});
  // Without options the route has neither a log entry nor a permission of its own; the other
  // listing routes below do the same.
  Route(group, "GET", "", a, &apis::Account::Accounts);
  Route(group, "GET", ":id/roleIds", a, &apis::Account::AccountRoleIds);
  Route(group, "POST", "roles", a, &apis::Account::SaveRoles,
        {ctx::NewLogInfo("保存用户角色"), ctx::NewPermission("account:saveRoles")});
  Route(group, "GET", ":id/roles", a, &apis::Account::AccountRoles);
  Route(group, "GET", ":id/resources", a, &apis::Account::AccountResources);
  Route(group, "POST", "", a, &apis::Account::CreateAccount,
        {ctx::NewLogInfo("添加账号"), ctx::NewPermission("account:add")});
  Route(group, "PUT", ":id/status", a, &apis::Account::ChangeStatus,
        {ctx::NewLogInfo("修改账号状态"), ctx::NewPermission("account:changeStatus")});
  // Acts on the account in the path and so needs a permission, unlike the password route below,
  // which serves the caller's own account.
  Route(group, "PUT", ":id/password", a, &apis::Account::ResetPassword,
        {ctx::NewLogInfo("重置账号密码"), ctx::NewPermission("account:resetPassword")});
  // Only a valid token: everyone may change their own password.
  Route(group, "POST", "password", a, &apis::Account::ChangePassword, {ctx::NewLogInfo("修改密码"), nullptr});
  // Second factors. The second sign-in step and the enrolment routes are
  // open: they check the ticket (or, for enrolment, a token) themselves.
  Route(group, "POST", "login/totp", a, &apis::Account::LoginTotp, {ctx::NewLogInfo("两步验证登录"), nullptr, true});
  // Setup comes before enable: the first produces the secret, the second turns it on.
  Route(group, "POST", "totp/setup", a, &apis::Account::TotpSetup,
        {ctx::NewLogInfo("生成两步验证密钥"), nullptr, true});
  Route(group, "POST", "totp/enable", a, &apis::Account::TotpEnable, {ctx::NewLogInfo("开启两步验证"), nullptr, true});
  // Not open, unlike enabling: switching the factor off takes a full token, and a sign-in ticket
  // is not enough.
  Route(group, "POST", "totp/disable", a, &apis::Account::TotpDisable, {ctx::NewLogInfo("关闭两步验证"), nullptr});
  Route(group, "GET", "totp", a, &apis::Account::TotpAccounts);
  Route(group, "GET", "totp/status", a, &apis::Account::TotpStatus);
  Route(group, "GET", "self", a, &apis::Account::Self);
  // The counterpart of totp/disable for somebody else's account, which is why it names an id and a
  // permission.
  Route(group, "PUT", ":id/totp", a, &apis::Account::ResetTotp,
        {ctx::NewLogInfo("重置两步验证"), ctx::NewPermission("account:resetTotp")});
}

}  // namespace routers
