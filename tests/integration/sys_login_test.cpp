// Login over real HTTP: the password check, the menu tree and the permission
// codes, the operation-log line, and the seeded administrator.
#include "base/utils/crypto_utils.hpp"
#include "tests/support/suite_fixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

using testsupport::Failure;
using testsupport::Success;
using testsupport::SysConsole;

namespace {

const std::string kLoc = R"(\[base/ctx/log_handler\.cpp:\d+\])";

class Login : public testsupport::SysSuite {};

/// Refusals: a wrong name and a wrong password look alike; disabled accounts
/// get no token; bodies that do not bind answer HTTP 400.
TEST_F(Login, Refusals) {
  c_->AddAccount(1, "alice", "alice-pw");
  c_->AddAccount(2, "bob", "bob-pw", 0);
  c_->AddAccount(3, "carol", "carol-pw", 2);
  struct Row {
    const char* name;
    std::string body;
    int status;
    boost::json::value expect;
  } rows[] = {
      {"wrong password", R"({"username":"alice","password":"nope"})", 200, Failure("用户名或密码错误")},
      {"unknown user", R"({"username":"zed","password":"alice-pw"})", 200, Failure("用户名或密码错误")},
      {"empty user name with a known password", R"({"username":"","password":"alice-pw"})", 200,
       Failure("用户名或密码错误")},
      {"no user name", R"({"password":"alice-pw"})", 200, Failure("用户名或密码错误")},
      {"status 0", R"({"username":"bob","password":"bob-pw"})", 200, Failure("该账号不可用")},
      {"status 2", R"({"username":"carol","password":"carol-pw"})", 200, Failure("该账号不可用")},
      {"empty body", "", 400, Failure("EOF")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto res = c_->Call("POST", "/api/sys/accounts/login", "", r.body);
    EXPECT_EQ(res.Status, r.status);
    EXPECT_EQ(res.Body, r.expect);
  }
  const auto wrongType = c_->Call("POST", "/api/sys/accounts/login", "", R"({"username":7,"password":"x"})");
  EXPECT_EQ(wrongType.Status, 400);
  EXPECT_EQ(wrongType.Code(), 400);
}

/// A name or password longer than 256 bytes cannot sign in and is refused
/// without asking the database: even 17 MiB (beyond what one statement to it
/// may carry) answers the refusal, and nothing fails on the way.
TEST_F(Login, LongNamesAndPasswordsAreRefusedUnread) {
  const std::string longPassword(257, 'p');
  c_->AddAccount(6, "frank", longPassword);
  c_->AddAccount(7, "hank", std::string(256, 'p'));
  const auto logged = c_->Server().Process().Stderr().size();
  struct Row {
    const char* name;
    std::string username, password;
    boost::json::value expect;
  } rows[] = {
      {"password of 257 bytes", "frank", longPassword, Failure("用户名或密码错误")},
      {"name of 257 bytes", std::string(257, 'n'), "pw", Failure("用户名或密码错误")},
      {"name of 17 MiB", std::string(17u << 20, 'x'), "pw", Failure("用户名或密码错误")},
      {"password of 17 MiB", "frank", std::string(17u << 20, 'x'), Failure("用户名或密码错误")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto body = boost::json::serialize(boost::json::object{{"username", r.username}, {"password", r.password}});
    const auto res = c_->Call("POST", "/api/sys/accounts/login", "", body);
    EXPECT_EQ(res.Status, 200);
    EXPECT_EQ(res.Body, r.expect);
  }
  // A password of 256 bytes still signs in, and the server keeps serving.
  EXPECT_EQ(c_->Login("hank", std::string(256, 'p')).Code(), 200);
  // Error lines are the operation log's refusals only: no failure on the way.
  std::istringstream err(c_->Server().Process().Stderr().substr(logged));
  int refusals = 0;
  for (std::string line; std::getline(err, line);) {
    if (line.find("[ERROR]") == std::string::npos) continue;
    EXPECT_NE(line.find("[base/ctx/log_handler.cpp:"), std::string::npos) << line.substr(0, 300);
    ++refusals;
  }
  EXPECT_EQ(refusals, 4);
}

/// Keys matched without regard to case; the stored user name is answered.
TEST_F(Login, AnswerWithoutRoles) {
  c_->AddAccount(4, "dave", "dave-pw");
  c_->AddAccount(5, "erin", "erin-pw");
  c_->AddRole(1, "off", 0);
  c_->AddResource(10, 0, 1, "m", "menu");
  c_->AddResource(11, 0, 2, "p:x", "perm");
  c_->GrantResource(1, 10);
  c_->GrantResource(1, 11);
  c_->GrantRole(5, 1);
  for (const auto* name : {"dave", "erin"}) {
    SCOPED_TRACE(name);
    const auto res = c_->Call("POST", "/api/sys/accounts/login", "",
                              std::string(R"({"USERNAME":")") + name + R"(","Password":")" + name + "-pw\"}");
    ASSERT_EQ(res.Code(), 200) << res.Body;
    const auto& d = res.Data().as_object();
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d.at("username"), boost::json::value(name));
    EXPECT_TRUE(d.at("menus").is_null());
    EXPECT_TRUE(d.at("permissions").is_null());
    const std::string token(d.at("token").as_string());
    EXPECT_EQ(c_->Call("GET", "/api/sys/accounts", token).Code(), 200);
    // No codes: refused on coded routes.
    EXPECT_EQ(c_->Call("DELETE", "/api/sys/resources/77", token).Body, Failure("token error", 501));
  }
}

/// Menus are a tree from pid 0 of the enabled, granted menus; a permission
/// counts wherever it sits; disabled resources and roles pass nothing.
TEST_F(Login, MenusAndPermissions) {
  c_->AddAccount(1, "alice", "alice-pw");
  c_->AddRole(1, "main");
  c_->AddRole(2, "disabled", 0);
  c_->AddRole(3, "second");
  c_->AddResource(10, 0, 1, "sys", "系统", 2);
  c_->AddResource(11, 10, 1, "acc", "账号", 2);
  c_->AddResource(12, 10, 1, "res", "资源", 1);
  c_->AddResource(13, 11, 2, "p:under-acc", "p1");
  c_->AddResource(14, 10, 2, "resource:delete", "删除资源", 5);
  c_->AddResource(20, 0, 1, "off", "停用菜单", 1, 0);
  c_->AddResource(21, 20, 1, "under-off", "停用菜单下的菜单");
  c_->AddResource(22, 20, 2, "p:under-off", "停用菜单下的权限");
  c_->AddResource(30, 10, 2, "p:disabled", "停用权限", 0, 0);
  c_->AddResource(31, 10, 1, "not-granted", "未授权菜单");
  c_->AddResource(40, 10, 2, "p:disabled-role", "停用角色的权限");
  for (int id : {10, 11, 12, 13, 14, 20, 21, 22, 30}) c_->GrantResource(1, id);
  c_->GrantResource(2, 40);
  c_->GrantResource(3, 12);  // granted twice, counted once
  for (int role : {1, 2, 3}) c_->GrantRole(1, role);

  const auto res = c_->Login("alice", "alice-pw");
  ASSERT_EQ(res.Code(), 200) << res.Body;
  const auto leaf = [](int id, int pid, const char* code, const char* name) {
    return boost::json::object{{"id", id},     {"pid", pid},   {"name", name},     {"code", code},
                               {"type", 1},    {"meta", "{}"}, {"children", nullptr}};
  };
  auto root = leaf(10, 0, "sys", "系统");
  root["children"] = boost::json::array{leaf(12, 10, "res", "资源"), leaf(11, 10, "acc", "账号")};
  EXPECT_EQ(res.Data().at("menus"), boost::json::array{root});
  EXPECT_EQ(res.Data().at("permissions"), (boost::json::array{"resource:delete", "p:under-acc", "p:under-off"}));
  EXPECT_EQ(res.Data().at("username"), "alice");

  // The codes were stored before the token was handed out.
  const std::string token(res.Data().at("token").as_string());
  EXPECT_EQ(c_->Call("DELETE", "/api/sys/resources/77", token).Body, Success());
  EXPECT_EQ(c_->Call("DELETE", "/api/sys/roles/77", token).Body, Failure("token error", 501));
}

/// The user name alone is the logged parameter; the password and its digest
/// appear in no log line.
TEST_F(Login, OperationLogLines) {
  c_->AddAccount(1, "alice", "s3cret-Pass");
  c_->Login("alice", "s3cret-Pass");
  c_->Login("alice", "wrong-Pass");
  c_->Login("ghost", "s3cret-Pass");
  ASSERT_TRUE(c_->Server().WaitForLog("\"ghost\"\n<-e errCode: 400"));
  const auto err = c_->Server().Process().Stderr();
  const std::string head = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
  struct Row {
    const char* name;
    std::string pattern;
  } rows[] = {
      {"success", head + R"(\[INFO\] )" + kLoc + R"( \[POST=/api/sys/accounts/login\] : 用户登录 ->\d+ms\n--> "alice"\n)"},
      {"wrong password", head + R"(\[ERROR\] )" + kLoc +
                             R"( \[POST=/api/sys/accounts/login\] : 用户登录\n--> "alice"\n<-e errCode: 400, errMsg: 用户名或密码错误\n)"},
      {"unknown user", head + R"(\[ERROR\] )" + kLoc +
                           R"( \[POST=/api/sys/accounts/login\] : 用户登录\n--> "ghost"\n<-e errCode: 400, errMsg: 用户名或密码错误\n)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(std::regex_search(err, std::regex(r.pattern))) << err;
  }
  for (const auto* secret : {"s3cret-Pass", "wrong-Pass"}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
    EXPECT_EQ(err.find(utils::Md5(secret)), std::string::npos) << secret;
  }
  // The route is open: its lines name no account.
  EXPECT_FALSE(std::regex_search(err, std::regex(R"(\[uid=[^\]]*\] \[uname=[^\]]*\] \[POST=/api/sys/accounts/login\])")));
}

/// db/seed.sql with a password digest gives an administrator holding every
/// permission code that routes demand and the menus.
TEST_F(Login, SeededAdministrator) {
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/db/seed.sql");
  ASSERT_TRUE(in);
  std::stringstream seed;
  seed << in.rdbuf();
  const std::string setDigest = "SET @admin_password_digest = '" + utils::Md5("first-pw") + "';\n";
  c_->Sql(setDigest + seed.str());
  c_->Sql(setDigest + seed.str());  // loading again adds nothing
  EXPECT_EQ(c_->Scalar("SELECT COUNT(*) FROM {db}.t_account"), "1");
  EXPECT_EQ(c_->Scalar("SELECT COUNT(*) FROM {db}.t_account_role"), "1");
  EXPECT_EQ(c_->Scalar("SELECT COUNT(*) FROM {db}.t_role_resource"),
            c_->Scalar("SELECT COUNT(*) FROM {db}.t_resource"));

  const auto res = c_->Login("admin", "first-pw");
  ASSERT_EQ(res.Code(), 200) << res.Body;
  std::set<std::string> codes;
  for (const auto& p : res.Data().at("permissions").as_array()) codes.emplace(p.as_string());
  const std::set<std::string> demanded{
      "resource:add",        "resource:changeStatus", "resource:delete",    "account:saveRoles",
      "role:save",           "role:del",              "role:saveResources", "machine:terminal",
      "machine:file:add",    "machine:file:del",      "machine:file:write", "machine:file:upload",
      "machine:file:rm",     "machine:script:save",   "machine:script:del", "machine:script:run",
      "account:add",         "account:changeStatus",  "account:resetPassword", "machine:del",
      "db:save",             "db:del",                "db:query",           "db:export",
      "db:savedQuery",       "account:resetTotp",     "machine:script:fanout", "log:list",
      "terminal:session:list", "terminal:session:play", "terminal:session:watch", "terminal:session:kill",
      "machine:file:mkdir",  "machine:file:rename",   "machine:file:chmod", "machine:file:rmtree",
      "machine:hostkey:reset", "machine:file:tar"};
  EXPECT_EQ(codes, demanded);
  std::vector<std::string> roots;
  for (const auto& m : res.Data().at("menus").as_array()) {
    roots.emplace_back(m.at("name").as_string());
    EXPECT_TRUE(m.at("children").is_array()) << m;
  }
  EXPECT_EQ(roots, (std::vector<std::string>{"系统管理", "机器管理", "数据库", "审计"}));

  // Every coded sys route lets the administrator through to its own checks.
  const std::string token(res.Data().at("token").as_string());
  struct Row {
    const char* method;
    const char* target;
    const char* body;
    boost::json::value expect;
  } rows[] = {
      {"POST", "/api/sys/resources", R"({"pid":123456})", Failure("该父资源不存在")},
      {"PUT", "/api/sys/resources/123456/1", "", Failure("该资源不存在")},
      {"DELETE", "/api/sys/resources/1", "", Failure("请先删除该资源的所有子资源")},
      {"POST", "/api/sys/accounts/roles", R"({"roleIds":"1"})", Failure("账号id不能为空")},
      {"POST", "/api/sys/roles", "[]", Failure("json: cannot unmarshal array into value of type object")},
      {"DELETE", "/api/sys/roles/123456", "", Success()},
      {"POST", "/api/sys/roles/1/resources", R"({"resourceIds":"1"})", Failure("角色id不能为空")},
      {"POST", "/api/sys/accounts", R"({"username":"","password":"long-enough"})", Failure("用户名不能为空")},
      {"PUT", "/api/sys/accounts/123456/status", R"({"status":0})", Failure("该账号不存在")},
      {"PUT", "/api/sys/accounts/123456/password", R"({"password":"long-enough"})", Failure("该账号不存在")},
      {"GET", "/api/sys/logs?result=x", "", Failure("result只能是ok或failed")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    EXPECT_EQ(c_->Call(r.method, r.target, token, r.body).Body, r.expect);
  }
}

}  // namespace
