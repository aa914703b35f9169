// Managing accounts over real HTTP: creating them, switching them on and off,
// resetting another's password and changing one's own, with the codes the
// routes demand, their checks and their effect in t_account.
#include "base/utils/crypto_utils.hpp"
#include "tests/support/sys_console.hpp"

#include <gtest/gtest.h>

#include <string>

using testsupport::Failure;
using testsupport::Success;
using testsupport::SysConsole;

namespace {

const std::vector<std::string> kCodes{"account:add", "account:changeStatus", "account:resetPassword"};

class AccountAdmin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { c_ = new SysConsole("account_admin"); }
  static void TearDownTestSuite() {
    delete c_;
    c_ = nullptr;
  }
  void SetUp() override {
    c_->Reset();
    token_ = c_->Operator(kCodes);
  }
  static std::string Stored(const std::string& username) {
    return c_->Scalar("SELECT CONCAT_WS(':', password, status, creator_id, creator, modifier_id, modifier) FROM "
                      "{db}.t_account WHERE username = " + testsupport::SqlLiteral(username));
  }
  static testsupport::JsonAnswer Create(const std::string& token, const std::string& body) {
    return c_->Call("POST", "/api/sys/accounts", token, body);
  }
  static SysConsole* c_;
  std::string token_;
};
SysConsole* AccountAdmin::c_ = nullptr;

/// Every new route refuses a caller without a token or without its code,
/// and changes nothing then; changing one's own password needs a token only.
TEST_F(AccountAdmin, RoutesDemandTheirCodes) {
  c_->AddAccount(2, "target", "target-pw-1");
  const auto before = Stored("target");
  const auto viewer = c_->Token(2, "target");  // valid, but no codes registered
  struct Route {
    const char* method;
    const char* target;
    const char* body;
  } routes[] = {
      {"POST", "/api/sys/accounts", R"({"username":"fresh","password":"fresh-pw-1","status":1})"},
      {"PUT", "/api/sys/accounts/2/status", R"({"status":0})"},
      {"PUT", "/api/sys/accounts/2/password", R"({"password":"other-pw-1"})"},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    EXPECT_EQ(c_->Call(r.method, r.target, "", r.body).Body, Failure("token error", 501));
    EXPECT_EQ(c_->Call(r.method, r.target, viewer, r.body).Body, Failure("token error", 501));
  }
  EXPECT_EQ(c_->Call("POST", "/api/sys/accounts/password", "", R"({"oldPassword":"target-pw-1","newPassword":"x12345678"})")
                .Body,
            Failure("token error", 501));
  EXPECT_EQ(Stored("target"), before);
  EXPECT_EQ(c_->Scalar("SELECT COUNT(*) FROM {db}.t_account WHERE username = 'fresh'"), "0");

  // A token suffices for one's own password.
  EXPECT_EQ(c_->Call("POST", "/api/sys/accounts/password", viewer,
                     R"({"oldPassword":"target-pw-1","newPassword":"target-pw-2"})")
                .Body,
            Success());
  EXPECT_EQ(c_->Login("target", "target-pw-2").Code(), 200);
}

/// A created account is stored with the password's digest, its status and
/// its creator, and signs in; a disabled one is refused with "该账号不可用".
TEST_F(AccountAdmin, CreatedAccountSignsIn) {
  const auto res = Create(token_, R"({"username":"alice","password":"alice-pw-1","status":1})");
  ASSERT_EQ(res.Code(), 200) << res.Body;
  EXPECT_EQ(std::to_string(res.Data().as_int64()), c_->Scalar("SELECT id FROM {db}.t_account WHERE username = 'alice'"));
  EXPECT_EQ(Stored("alice"), utils::Md5("alice-pw-1") + ":1:9000:operator:9000:operator");
  const auto login = c_->Login("alice", "alice-pw-1");
  ASSERT_EQ(login.Code(), 200) << login.Body;
  EXPECT_EQ(login.Data().at("username"), "alice");

  // Without a status key the account starts enabled; status 0 starts disabled.
  ASSERT_EQ(Create(token_, R"({"username":"bob","password":"bob-pw-123"})").Code(), 200);
  EXPECT_EQ(c_->Login("bob", "bob-pw-123").Code(), 200);
  ASSERT_EQ(Create(token_, R"({"username":"carol","password":"carol-pw-1","status":0})").Code(), 200);
  EXPECT_EQ(c_->Login("carol", "carol-pw-1").Body, Failure("该账号不可用"));

  // The operation log names the route and the user name, never the password.
  ASSERT_TRUE(c_->Server().WaitForLog("[POST=/api/sys/accounts] : 添加账号"));
  const auto err = c_->Server().Process().Stderr();
  EXPECT_NE(err.find(R"("Username":"alice","Status":1)"), std::string::npos) << err;
  EXPECT_EQ(err.find("alice-pw-1"), std::string::npos);
}

/// Bad input is refused with a clear message and stores nothing.
TEST_F(AccountAdmin, CreateChecksItsInput) {
  c_->AddAccount(2, "taken", "taken-pw-1");
  const std::string longName(65, 'n');
  struct Row {
    const char* name;
    std::string body;
    std::string msg;
  } rows[] = {
      {"no user name", R"({"password":"long-enough"})", "用户名不能为空"},
      {"blank user name", R"({"username":"  ","password":"long-enough"})", "用户名不能为空"},
      {"leading blank", R"({"username":" eve","password":"long-enough"})", "用户名首尾不能有空白"},
      {"trailing blank", R"({"username":"eve ","password":"long-enough"})", "用户名首尾不能有空白"},
      {"too long", R"({"username":")" + longName + R"(","password":"long-enough"})", "用户名不能超过64个字符"},
      {"short password", R"({"username":"eve","password":"1234567"})", "密码长度不能少于8位"},
      {"short in characters", R"({"username":"eve","password":"密码密码密码密"})", "密码长度不能少于8位"},
      {"password past 256 bytes", R"({"username":"eve","password":")" + std::string(257, 'p') + R"("})",
       "密码长度不能超过256字节"},
      {"bad status", R"({"username":"eve","password":"long-enough","status":2})", "账号状态只能是1(启用)或0(禁用)"},
      {"taken", R"({"username":"taken","password":"long-enough"})", "该用户名已存在"},
      {"taken in other case", R"({"username":"TAKEN","password":"long-enough"})", "该用户名已存在"},
      {"wrong type", R"({"username":"eve","password":12345678})", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto res = Create(token_, r.body);
    if (r.msg.empty()) {
      EXPECT_EQ(res.Status, 400);
      EXPECT_EQ(res.Code(), 400);
    } else {
      EXPECT_EQ(res.Body, Failure(r.msg));
    }
  }
  EXPECT_EQ(c_->Scalar("SELECT GROUP_CONCAT(username ORDER BY id) FROM {db}.t_account"), "taken,operator");
  // Eight characters, counted as characters, are enough.
  EXPECT_EQ(Create(token_, R"({"username":"eve","password":"密码密码密码密码"})").Body.at("code"), 200);
  EXPECT_EQ(c_->Login("eve", "密码密码密码密码").Code(), 200);
}

/// Disabling refuses one's own account and the last enabled account that
/// holds every permission code; a disabled account cannot sign in and its
/// codes stop working at once; enabling lets it in again.
TEST_F(AccountAdmin, EnableAndDisable) {
  // Role 2 holds every code; the operator lacks "extra:code".
  c_->AddResource(9100, 8999, 2, "extra:code", "extra");
  c_->AddRole(2, "admins");
  c_->GrantResource(2, 9100);
  for (std::uint64_t r = 9001; r < 9001 + kCodes.size(); ++r) c_->GrantResource(2, r);
  c_->AddAccount(2, "admin2", "admin2-pw");
  c_->GrantRole(2, 2);
  c_->AddAccount(3, "admin3", "admin3-pw");
  c_->GrantRole(3, 2);
  c_->AddAccount(4, "plain", "plain-pw-1");

  const auto status = [&](int id, int s) {
    return c_->Call("PUT", "/api/sys/accounts/" + std::to_string(id) + "/status", token_,
                    R"({"status":)" + std::to_string(s) + "}");
  };
  struct Step {
    const char* name;
    int id, status;
    boost::json::value expect;
    const char* statuses;  // of accounts 2, 3, 4 afterwards
  } steps[] = {
      {"own account", 9000, 0, Failure("不能修改自己的账号状态"), "1,1,1"},
      {"own account enabled", 9000, 1, Failure("不能修改自己的账号状态"), "1,1,1"},
      {"plain account", 4, 0, Success(), "1,1,0"},
      {"one of two full administrators", 2, 0, Success(), "0,1,0"},
      {"the last full administrator", 3, 0, Failure("不能禁用最后一个拥有全部权限的可用账号"), "0,1,0"},
      {"enable the other again", 2, 1, Success(), "1,1,0"},
      {"now the second may go", 3, 0, Success(), "1,0,0"},
      {"status 2", 3, 2, Failure("账号状态只能是1(启用)或0(禁用)"), "1,0,0"},
      {"status -1", 3, -1, Failure("账号状态只能是1(启用)或0(禁用)"), "1,0,0"},
      {"missing account", 77, 0, Failure("该账号不存在"), "1,0,0"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(status(s.id, s.status).Body, s.expect);
    EXPECT_EQ(c_->Scalar("SELECT GROUP_CONCAT(status ORDER BY id) FROM {db}.t_account WHERE id IN (2,3,4)"),
              s.statuses);
  }
  EXPECT_EQ(c_->Call("PUT", "/api/sys/accounts/3/status", token_, "{}").Body,
            Failure("账号状态只能是1(启用)或0(禁用)"));
  EXPECT_EQ(c_->Call("PUT", "/api/sys/accounts/0/status", token_, R"({"status":1})").Body, Failure("id不存在"));
  EXPECT_EQ(c_->Scalar("SELECT CONCAT_WS(':', modifier_id, modifier, update_time IS NOT NULL) FROM {db}.t_account "
                       "WHERE id = 3"),
            "9000:operator:1");

  // A disabled role does not make a full administrator: with role 2 off,
  // nobody holds every code and any account may be disabled.
  c_->Sql("UPDATE t_role SET status = 0 WHERE id = 2");
  EXPECT_EQ(status(2, 0).Body, Success());

  // Signed in before it was disabled: the codes are gone at once.
  EXPECT_EQ(status(4, 1).Body, Success());
  const auto plain = c_->Login("plain", "plain-pw-1");
  ASSERT_EQ(plain.Code(), 200) << plain.Body;
  c_->GrantRole(4, 9000);
  const auto plainLogin = c_->Login("plain", "plain-pw-1");
  ASSERT_EQ(plainLogin.Code(), 200);
  const std::string plainToken(plainLogin.Data().at("token").as_string());
  EXPECT_EQ(c_->Call("PUT", "/api/sys/accounts/3/status", plainToken, R"({"status":1})").Body, Success());
  EXPECT_EQ(status(4, 0).Body, Success());
  EXPECT_EQ(c_->Call("PUT", "/api/sys/accounts/3/status", plainToken, R"({"status":0})").Body,
            Failure("token error", 501));
  EXPECT_EQ(c_->Login("plain", "plain-pw-1").Body, Failure("该账号不可用"));
  EXPECT_EQ(status(4, 1).Body, Success());
  EXPECT_EQ(c_->Login("plain", "plain-pw-1").Code(), 200);
}

/// The caller's own account as stored, on a route that needs only its token;
/// disabling the account ends that token too.
TEST_F(AccountAdmin, SelfTellsTheStoredStatus) {
  c_->AddAccount(4, "plain", "plain-pw-1");
  const auto login = c_->Login("plain", "plain-pw-1");
  ASSERT_EQ(login.Code(), 200) << login.Body;
  const std::string plain(login.Data().at("token").as_string());
  const auto self = [&] { return c_->Call("GET", "/api/sys/accounts/self", plain).Body; };
  EXPECT_EQ(self(), Success({{"id", 4}, {"username", "plain"}, {"status", 1}}));
  ASSERT_EQ(c_->Call("PUT", "/api/sys/accounts/4/status", token_, R"({"status":0})").Body, Success());
  EXPECT_EQ(self(), Failure("token error", 501));
  EXPECT_EQ(c_->Call("GET", "/api/sys/accounts/self", "").Body, Failure("token error", 501));
  EXPECT_EQ(c_->Call("GET", "/api/sys/accounts/self", c_->Token(77, "gone")).Body, Failure("该账号不存在"));
}

/// Resetting sets another account's password (the old one stops working);
/// one's own is refused, as are short passwords and missing accounts.
TEST_F(AccountAdmin, ResetPassword) {
  c_->AddAccount(2, "target", "target-pw-1");
  const auto reset = [&](int id, const std::string& body) {
    return c_->Call("PUT", "/api/sys/accounts/" + std::to_string(id) + "/password", token_, body);
  };
  struct Row {
    const char* name;
    int id;
    std::string body;
    boost::json::value expect;
  } rows[] = {
      {"own account", 9000, R"({"password":"new-pw-123"})", Failure("不能重置自己的密码, 请使用修改密码")},
      {"short", 2, R"({"password":"short"})", Failure("密码长度不能少于8位")},
      {"missing password", 2, "{}", Failure("密码长度不能少于8位")},
      {"past 256 bytes", 2, R"({"password":")" + std::string(257, 'p') + R"("})", Failure("密码长度不能超过256字节")},
      {"missing account", 77, R"({"password":"new-pw-123"})", Failure("该账号不存在")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(reset(r.id, r.body).Body, r.expect);
  }
  EXPECT_EQ(Stored("target"), utils::Md5("target-pw-1") + ":1:0:seed:0:");
  EXPECT_EQ(c_->Login("operator", "operator-pw").Code(), 200);

  EXPECT_EQ(reset(2, R"({"password":"new-pw-123"})").Body, Success());
  EXPECT_EQ(Stored("target"), utils::Md5("new-pw-123") + ":1:0:seed:9000:operator");
  EXPECT_EQ(c_->Login("target", "target-pw-1").Body, Failure("用户名或密码错误"));
  EXPECT_EQ(c_->Login("target", "new-pw-123").Code(), 200);
  ASSERT_TRUE(c_->Server().WaitForLog("[PUT=/api/sys/accounts/2/password] : 重置账号密码"));
  EXPECT_EQ(c_->Server().Process().Stderr().find("new-pw-123"), std::string::npos);
}

/// Changing one's own password needs the old one.
TEST_F(AccountAdmin, ChangeOwnPassword) {
  const auto change = [&](const std::string& body) {
    return c_->Call("POST", "/api/sys/accounts/password", token_, body);
  };
  struct Row {
    const char* name;
    std::string body;
    boost::json::value expect;
  } rows[] = {
      {"wrong old password", R"({"oldPassword":"nope-nope","newPassword":"fresh-pw-1"})", Failure("原密码错误")},
      {"no old password", R"({"newPassword":"fresh-pw-1"})", Failure("原密码错误")},
      {"short new password", R"({"oldPassword":"operator-pw","newPassword":"short"})", Failure("密码长度不能少于8位")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(change(r.body).Body, r.expect);
  }
  EXPECT_EQ(Stored("operator"), utils::Md5("operator-pw") + ":1:0:seed:0:");

  EXPECT_EQ(change(R"({"oldPassword":"operator-pw","newPassword":"fresh-pw-1"})").Body, Success());
  EXPECT_EQ(Stored("operator"), utils::Md5("fresh-pw-1") + ":1:0:seed:9000:operator");
  EXPECT_EQ(c_->Login("operator", "operator-pw").Body, Failure("用户名或密码错误"));
  EXPECT_EQ(c_->Login("operator", "fresh-pw-1").Code(), 200);
  // A token of an account that no longer exists changes nothing.
  EXPECT_EQ(c_->Call("POST", "/api/sys/accounts/password", c_->Token(77, "ghost"),
                     R"({"oldPassword":"x","newPassword":"fresh-pw-1"})")
                .Body,
            Failure("该账号不存在"));
  ASSERT_TRUE(c_->Server().WaitForLog("[POST=/api/sys/accounts/password] : 修改密码"));
  EXPECT_EQ(c_->Server().Process().Stderr().find("fresh-pw-1"), std::string::npos);
}

}  // namespace
