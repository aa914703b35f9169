#include "server/sys/apis/account.hpp"

#include "base/biz/assert.hpp"
#include "base/ctx/permission_handler.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/ctx/token.hpp"
#include "base/httpx/request.hpp"
#include "base/utils/crypto_utils.hpp"
#include "base/utils/json.hpp"
#include "server/sys/apis/form/account.hpp"
#include "server/sys/apis/grants.hpp"
#include "base/ctx/path_ids.hpp"
#include "server/sys/application/account_app.hpp"
#include "server/sys/application/resource_app.hpp"
#include "server/sys/application/role_app.hpp"

namespace apis {

void Account::Login(ctx::ReqCtx& rc) {
  form::LoginForm loginForm;
  httpx::BindJsonAndValid(*rc.HttpCtx, loginForm);
  // The user name alone is logged; the password never is.
  rc.ReqParam = boost::json::value(loginForm.Username);

  entity::Account account;
  account.Username = loginForm.Username;
  account.Password = utils::Md5(loginForm.Password);
  try {
    AccountApp->GetAccount(account, {"Id", "Username", "Password", "Status"});
  } catch (...) {
    biz::ErrIsNil(std::current_exception(), "用户名或密码错误");
  }
  biz::IsTrue(account.IsEnable(), "该账号不可用");

  vo::AccountResourceVOList resources;
  ResourceApp->GetAccountResources(account.Id, resources);
  vo::AccountResourceVOList menus;
  std::vector<std::string> permissions;
  for (auto& r : resources) {
    if (r.Type == entity::kResourceTypeMenu) {
      menus.push_back(std::move(r));
    } else if (r.Code) {
      permissions.push_back(*r.Code);
    }
  }
  boost::json::value permissionsJson = nullptr;
  if (!permissions.empty()) permissionsJson = utils::ToJson(permissions);
  ctx::SavePermissionCodes(account.Id, std::move(permissions));
  rc.ResData = boost::json::object{
      {"token", ctx::CreateToken(account.Id, account.Username)},
      {"username", account.Username},
      {"menus", utils::ToJson(vo::ToTrees(menus, 0))},
      {"permissions", std::move(permissionsJson)},
  };
}

void Account::Accounts(ctx::ReqCtx& rc) {
  std::vector<vo::AccountManageVO> accounts;
  rc.ResData = utils::ToJson(
      AccountApp->GetPageList(entity::Account{}, httpx::GetPageParam(*rc.HttpCtx), accounts, {"id desc"}));
}

void Account::AccountRoleIds(ctx::ReqCtx& rc) { rc.ResData = IdsJson(RoleApp->GetAccountRoleIds(PathId(rc))); }

void Account::AccountRoles(ctx::ReqCtx& rc) {
  std::vector<vo::AccountRoleVO> roles;
  RoleApp->GetAccountRoles(PathId(rc), roles);
  rc.ResData = utils::ToJson(roles);
}

void Account::AccountResources(ctx::ReqCtx& rc) {
  vo::ResourceManageVOList resources;
  ResourceApp->GetAccountResources(PathId(rc), resources);
  rc.ResData = utils::ToJson(vo::ToTrees(resources, 0));
}

void Account::SaveRoles(ctx::ReqCtx& rc) {
  form::AccountRoleForm accountRoleForm;
  const auto accountId = BindGrantForm(rc, accountRoleForm, "账号id不能为空");
  entity::AccountRole proto;
  proto.AccountId = accountId;
  SaveGrants(
      ParseIds(accountRoleForm.RoleIds), RoleApp->GetAccountRoleIds(accountId), rc.Account(), proto,
      &entity::AccountRole::RoleId, [&](entity::AccountRole& ar) { RoleApp->SaveAccountRole(ar); },
      [&](std::uint64_t roleId) { RoleApp->DeleteAccountRole(accountId, roleId); });
}

}  // namespace apis
