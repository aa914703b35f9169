#include "server/sys/apis/account.hpp"

#include <fmt/format.h>

#include "base/biz/assert.hpp"
#include "base/config/config.hpp"
#include "base/ctx/path_ids.hpp"
#include "base/ctx/permission_handler.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/ctx/token.hpp"
#include "base/global/global.hpp"
#include "base/httpx/client_address.hpp"
#include "base/httpx/request.hpp"
#include "base/logger/logger.hpp"
#include "base/metrics/metrics.hpp"
#include "base/model/db_error.hpp"
#include "base/utils/crypto_utils.hpp"
#include "base/utils/json.hpp"
#include "server/sys/apis/form/account.hpp"
#include "server/sys/apis/grants.hpp"
#include "server/sys/application/account_app.hpp"
#include "server/sys/application/account_tokens.hpp"
#include "server/sys/application/login_throttle.hpp"
#include "server/sys/application/resource_app.hpp"
#include "server/sys/application/role_app.hpp"
#include "server/sys/application/sign_in_ticket.hpp"
#include "server/sys/application/totp_app.hpp"

namespace apis {

namespace {

/// Admits one password check of the throttle's account key from the caller's
/// address, or refuses it with the time to wait; gives the address.
metrics::Counter& signInFailures =
    metrics::NewCounter("korvane_sign_in_failures_total", "Sign-ins refused for a wrong name, password or code.");
metrics::Counter& signInThrottled = metrics::NewCounter(
    "korvane_sign_in_throttled_total", "Password or code checks refused unchecked because of earlier failures.");

std::string admit(application::LoginThrottle& throttle, const std::string& accountKey, const ctx::ReqCtx& rc) {
  auto address = httpx::ClientAddress(rc.HttpCtx->Req());
  if (const auto wait = throttle.Admit(accountKey, address)) {
    signInThrottled.Add();
    const auto seconds = (wait->count() + 999) / 1000;
    biz::RaiseBizErr("登录失败次数过多, 请" + std::to_string(seconds) + "秒后再试");
  }
  return address;
}

std::string accountKey(std::uint64_t id) { return "id " + std::to_string(id); }

/// Counts a refused sign-in and writes who tried from which address; who
/// is shown as a JSON text, at most its first 64 bytes.
void failedSignIn(const ctx::ReqCtx& rc, std::string who, std::string_view why) {
  signInFailures.Add();
  if (who.size() > 64) {
    std::size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(who[cut]) & 0xC0) == 0x80) --cut;
    who.resize(cut);
  }
  global::Log->Warn(fmt::format("登录失败: {} 来自 {}: {}", boost::json::serialize(boost::json::value(who)),
                                httpx::ClientAddress(rc.HttpCtx->Req()), why));
}

// The longest user name a sign-in is checked with: 64 characters of at most
// four bytes each fill the column.
constexpr std::size_t kMaxSignInNameBytes = 256;

}  // namespace

void Account::Login(ctx::ReqCtx& rc) {
  form::LoginForm loginForm;
  httpx::BindJsonAndValid(*rc.HttpCtx, loginForm);
  // The user name alone is logged; the password never is.
  rc.ReqParam = boost::json::value(loginForm.Username);
  // No account has so long a name or password: refused without a look-up
  // (a huge one would not even reach the database in one statement).
  if (loginForm.Username.size() > kMaxSignInNameBytes || loginForm.Password.size() > application::kMaxPasswordBytes) {
    failedSignIn(rc, loginForm.Username, "用户名或密码错误");
    biz::RaiseBizErr("用户名或密码错误");
  }

  // Failures count against the account the name reaches (the table compares
  // names without regard to letter case), else against the name itself (by
  // its digest, so that long names take no room).
  std::string throttleKey = "name " + utils::Md5(loginForm.Username);
  if (const auto id = AccountApp->FindIdByUsername(loginForm.Username)) throttleKey = accountKey(*id);
  const auto address = admit(*Throttle, throttleKey, rc);

  entity::Account account;
  account.Username = loginForm.Username;
  account.Password = utils::Md5(loginForm.Password);
  try {
    AccountApp->GetAccount(account, {"Id", "Username", "Password", "Status"});
  } catch (const model::NotFoundError&) {
    failedSignIn(rc, loginForm.Username, "用户名或密码错误");
    biz::ErrIsNil(std::current_exception(), "用户名或密码错误");
  }
  // The password was right: no guess to slow down, also for a disabled
  // account. With a second factor the sign-in is not done yet: the attempt
  // stops counting, the account's failures stay until its code is right.
  const bool secondStep = TotpApp->IsActive(account.Id);
  if (secondStep) {
    Throttle->Forgive(throttleKey, address);
  } else {
    Throttle->Succeeded(throttleKey, address);
  }
  biz::IsTrue(account.IsEnable(), "该账号不可用");
  if (secondStep) {
    rc.ResData = {{"totpRequired", true}, {"ticket", Tickets->Issue(application::TicketKind::SecondStep, account.Id)}};
    return;
  }
  if (global::Config->Server->TotpRequired) {
    rc.ResData = {{"totpEnrolRequired", true},
                  {"ticket", Tickets->Issue(application::TicketKind::Enrolment, account.Id)}};
    return;
  }
  rc.ResData = signInAnswer(account);
}

boost::json::value Account::signInAnswer(const entity::Account& account) {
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
  return boost::json::object{
      {"token", ctx::CreateToken(account.Id, account.Username)},
      {"username", account.Username},
      {"menus", utils::ToJson(vo::ToTrees(menus, 0))},
      {"permissions", std::move(permissionsJson)},
  };
}

void Account::LoginTotp(ctx::ReqCtx& rc) {
  form::TotpForm f;
  httpx::BindJsonAndValid(*rc.HttpCtx, f);
  // Failures count against the account the ticket names, live or not.
  const auto named = application::SignInTickets::NamedAccount(f.Ticket);
  const auto throttleKey = named ? accountKey(named) : "ticket " + utils::Md5(f.Ticket);
  const auto address = admit(*Throttle, throttleKey, rc);
  const auto id = Tickets->Take(f.Ticket, application::TicketKind::SecondStep);
  biz::IsTrue(id.has_value(), "登录已过期, 请重新登录");
  if (!TotpApp->Verify(*id, f.Code)) {
    failedSignIn(rc, "id " + std::to_string(*id), "验证码错误");
    biz::RaiseBizErr("验证码错误");
  }
  Throttle->Succeeded(throttleKey, address);
  const auto account = AccountApp->FindById(*id);
  biz::IsTrue(account && account->IsEnable(), "该账号不可用");
  rc.ReqParam = boost::json::value(account->Username);
  rc.ResData = signInAnswer(*account);
}

model::LoginAccount Account::enrolling(ctx::ReqCtx& rc, const std::string& ticket) {
  if (auto byToken = ctx::TokenAccount(rc)) {
    rc.LoginAccount = std::move(*byToken);
    return *rc.LoginAccount;
  }
  const auto id = Tickets->Peek(ticket, application::TicketKind::Enrolment);
  if (!id) std::rethrow_exception(ctx::PermissionError());
  const auto account = AccountApp->FindById(*id);
  if (!account || !account->IsEnable()) std::rethrow_exception(ctx::PermissionError());
  rc.LoginAccount = model::LoginAccount{account->Id, account->Username};
  return *rc.LoginAccount;
}

void Account::TotpSetup(ctx::ReqCtx& rc) {
  form::TotpForm f;
  // A token alone needs no body.
  if (!rc.HttpCtx->Req().Body.empty()) httpx::BindJsonAndValid(*rc.HttpCtx, f);
  const auto who = enrolling(rc, f.Ticket);
  const auto secret = TotpApp->Setup(who.Id, who.Username);
  rc.ResData = {{"secret", secret.Secret}, {"otpauthUrl", secret.OtpauthUrl}};
}

void Account::TotpEnable(ctx::ReqCtx& rc) {
  form::TotpForm f;
  httpx::BindJsonAndValid(*rc.HttpCtx, f);
  const bool byToken = ctx::TokenAccount(rc).has_value();
  const auto who = enrolling(rc, f.Ticket);
  boost::json::object answer{{"recoveryCodes", utils::ToJson(TotpApp->Enable(who.Id, f.Code))}};
  // An enrolment finishes the sign-in it interrupted.
  if (!byToken && Tickets->Take(f.Ticket, application::TicketKind::Enrolment)) {
    if (const auto account = AccountApp->FindById(who.Id)) {
      auto signedIn = signInAnswer(*account);
      for (auto& [k, v] : signedIn.as_object()) answer[k] = std::move(v);
    }
  }
  rc.ResData = std::move(answer);
}

void Account::TotpDisable(ctx::ReqCtx& rc) {
  form::TotpForm f;
  httpx::BindJsonAndValid(*rc.HttpCtx, f);
  const auto& by = *rc.Account();
  // A code check is a sign-in of its own: slowed down alike.
  const auto address = admit(*Throttle, accountKey(by.Id), rc);
  TotpApp->Disable(by.Id, f.Code);
  Throttle->Succeeded(accountKey(by.Id), address);
}

void Account::ResetTotp(ctx::ReqCtx& rc) {
  const auto id = PathId(rc);
  rc.ReqParam = id;
  TotpApp->Reset(id, *rc.Account());
}

void Account::TotpAccounts(ctx::ReqCtx& rc) { rc.ResData = utils::ToJson(TotpApp->ActiveAccountIds()); }

void Account::TotpStatus(ctx::ReqCtx& rc) { rc.ResData = {{"active", TotpApp->IsActive(rc.Account()->Id)}}; }

void Account::Self(ctx::ReqCtx& rc) {
  const auto a = AccountApp->FindById(rc.Account()->Id);
  biz::IsTrue(a.has_value(), "该账号不存在");
  rc.ResData = {{"id", a->Id}, {"username", a->Username}, {"status", a->Status}};
}

void Account::Accounts(ctx::ReqCtx& rc) {
  rc.ResJson = AccountApp
                   ->GetPageList(entity::Account{}, httpx::GetPageParam(*rc.HttpCtx), {"id desc"},
                                 {{"username"}, rc.HttpCtx->Query("keyword")})
                   .Text();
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
      ParseIds(accountRoleForm.RoleIds), [&] { return RoleApp->GetAccountRoleIds(accountId); }, rc.Account(), proto,
      &entity::AccountRole::RoleId, [&](entity::AccountRole& ar) { RoleApp->SaveAccountRole(ar); },
      [&](std::uint64_t roleId) { RoleApp->DeleteAccountRole(accountId, roleId); });
}

void Account::CreateAccount(ctx::ReqCtx& rc) {
  form::AccountForm f;
  httpx::BindJsonAndValid(*rc.HttpCtx, f);
  rc.ReqParam = utils::ToJson(f);  // without the password
  rc.ResData = AccountApp->Create(f.Username, f.Password, f.Status, *rc.Account());
}

void Account::ChangeStatus(ctx::ReqCtx& rc) {
  const auto id = PathId(rc);
  form::AccountStatusForm f;
  httpx::BindJsonAndValid(*rc.HttpCtx, f);
  rc.ReqParam = boost::json::object{{"id", id}, {"status", f.Status}};
  AccountApp->ChangeStatus(id, f.Status, *rc.Account());
}

void Account::ResetPassword(ctx::ReqCtx& rc) {
  const auto id = PathId(rc);
  form::AccountPasswordForm f;
  httpx::BindJsonAndValid(*rc.HttpCtx, f);
  rc.ReqParam = id;
  AccountApp->ResetPassword(id, f.Password, *rc.Account());
}

void Account::ChangePassword(ctx::ReqCtx& rc) {
  form::ChangePasswordForm f;
  httpx::BindJsonAndValid(*rc.HttpCtx, f);
  const auto& by = *rc.Account();
  // Checking the old password is a sign-in of its own: slowed down alike.
  const auto address = admit(*Throttle, accountKey(by.Id), rc);
  AccountApp->ChangeOwnPassword(by, f.OldPassword, f.NewPassword);
  Throttle->Succeeded(accountKey(by.Id), address);
}

void Account::Logout(ctx::ReqCtx& rc) { Tokens->End(rc.Account()->Id); }

}  // namespace apis
