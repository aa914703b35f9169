// The account routes over real HTTP: paging, the roles and resources of an
// account, and saving its roles as differences.
#include "tests/support/suite_fixtures.hpp"

#include <gtest/gtest.h>

#include <regex>

using testsupport::Failure;
using testsupport::Success;
using testsupport::SysConsole;

namespace {

class Accounts : public testsupport::SysSuite {
 protected:
  /// "role_id:creator:creator_id:create_time" of the account's grants, by row id.
  static std::string Grants(int accountId) {
    return c_->Scalar("SELECT GROUP_CONCAT(CONCAT_WS(':', role_id, creator, creator_id, create_time) ORDER BY id "
                      "SEPARATOR ' ') FROM {db}.t_account_role WHERE account_id = " +
                      std::to_string(accountId));
  }
  static std::string RoleIds(int accountId) {
    return c_->Scalar("SELECT GROUP_CONCAT(role_id ORDER BY id SEPARATOR ' ') FROM {db}.t_account_role WHERE "
                      "account_id = " +
                      std::to_string(accountId));
  }
};

/// Pages count from the highest id; the password is never answered.
TEST_F(Accounts, Paging) {
  const auto token = c_->Token(1, "viewer");
  EXPECT_EQ(c_->Call("GET", "/api/sys/accounts", token).Body,
            Success(boost::json::object{{"total", 0}, {"list", boost::json::array()}}));
  for (int i = 1; i <= 25; ++i) c_->AddAccount(i, "user" + std::to_string(i), "pw" + std::to_string(i), i == 3 ? 0 : 1);
  struct Row {
    const char* query;
    int first, last;  // ids, descending
  } rows[] = {
      {"", 25, 16},
      {"?pageNum=2&pageSize=10", 15, 6},
      {"?pageNum=3&pageSize=10", 5, 1},
      {"?pageNum=0&pageSize=3", 25, 23},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    const auto res = c_->Call("GET", std::string("/api/sys/accounts") + r.query, token);
    ASSERT_EQ(res.Code(), 200) << res.Body;
    EXPECT_EQ(res.Data().at("total"), 25);
    std::vector<std::int64_t> ids, expect;
    for (const auto& a : res.Data().at("list").as_array()) ids.push_back(a.at("id").as_int64());
    for (int id = r.first; id >= r.last; --id) expect.push_back(id);
    EXPECT_EQ(ids, expect);
  }
  const auto third = c_->Call("GET", "/api/sys/accounts?pageNum=23&pageSize=1", token).Data().at("list").at(0);
  EXPECT_EQ(third, (boost::json::object{{"id", 3},
                                        {"createTime", third.at("createTime")},
                                        {"creatorId", 0},
                                        {"creator", "seed"},
                                        {"updateTime", nullptr},
                                        {"modifierId", 0},
                                        {"modifier", ""},
                                        {"username", "user3"},
                                        {"status", 0}}));
  const auto body = c_->Server().Call("GET", "/api/sys/accounts?pageSize=0", "", {{"Authorization", token}}).Body;
  EXPECT_EQ(body.find("password"), std::string::npos);
}

/// The keyword narrows the list to user names containing it, paged the same
/// way; its LIKE wildcards stand for themselves.
TEST_F(Accounts, KeywordNarrowsTheList) {
  const auto token = c_->Token(1, "viewer");
  for (int i = 1; i <= 25; ++i) c_->AddAccount(i, "user" + std::to_string(i), "pw" + std::to_string(i));
  c_->AddAccount(26, "ops_1", "pw26");
  struct Row {
    const char* query;
    std::int64_t total;
    std::vector<std::int64_t> ids;
  } rows[] = {
      {"?keyword=user2", 7, {25, 24, 23, 22, 21, 20, 2}},
      {"?keyword=USER2&pageSize=3&pageNum=2", 7, {22, 21, 20}},
      {"?keyword=ops", 1, {26}},
      {"?keyword=%25", 0, {}},
      {"?keyword=s_1", 1, {26}},
      {"?keyword=r_", 0, {}},
      {"?keyword=&pageSize=2", 26, {26, 25}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    const auto res = c_->Call("GET", std::string("/api/sys/accounts") + r.query, token);
    ASSERT_EQ(res.Code(), 200) << res.Body;
    EXPECT_EQ(res.Data().at("total"), r.total);
    std::vector<std::int64_t> ids;
    for (const auto& a : res.Data().at("list").as_array()) ids.push_back(a.at("id").as_int64());
    EXPECT_EQ(ids, r.ids);
  }
}

/// The role ids as stored (null without any), and the grants with their
/// roles, newest first ([] without any).
TEST_F(Accounts, RolesOfAnAccount) {
  const auto token = c_->Token(1, "viewer");
  EXPECT_EQ(c_->Call("GET", "/api/sys/accounts/7/roleIds", token).Body, Success());
  EXPECT_EQ(c_->Call("GET", "/api/sys/accounts/7/roles", token).Body, Success(boost::json::array()));
  c_->AddRole(1, "甲", 1);
  c_->AddRole(2, "乙", 0);
  c_->Sql("INSERT INTO t_account_role (account_id, role_id, create_time, creator) VALUES "
          "(7, 2, '2024-03-01 00:00:00', 'x'), (7, 1, '2024-05-01 00:00:00', 'y'), (7, 99, '2024-06-01 00:00:00', 'z')");
  EXPECT_EQ(c_->Call("GET", "/api/sys/accounts/7/roleIds", token).Body, Success(boost::json::array{2, 1, 99}));
  const auto roles = c_->Call("GET", "/api/sys/accounts/7/roles", token).Data().as_array();
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles.at(0).at("name"), "甲");
  EXPECT_EQ(roles.at(0).at("status"), 1);
  EXPECT_EQ(roles.at(0).at("creator"), "y");
  EXPECT_EQ(roles.at(1).at("name"), "乙");
  EXPECT_EQ(roles.at(1).at("status"), 0);
  EXPECT_EQ(roles.at(1).as_object().size(), 4u);
  for (const auto* t : {"/api/sys/accounts/x/roleIds", "/api/sys/accounts/0/roles", "/api/sys/accounts/x/resources"})
    EXPECT_EQ(c_->Call("GET", t, token).Body, Failure("id不存在")) << t;
}

/// Menus and permissions together in one tree, without creator or time.
TEST_F(Accounts, ResourcesOfAnAccount) {
  const auto token = c_->Token(1, "viewer");
  EXPECT_EQ(c_->Call("GET", "/api/sys/accounts/1/resources", token).Body, Success());
  c_->AddRole(1, "r");
  c_->AddResource(10, 0, 1, "m", "菜单");
  c_->AddResource(11, 10, 2, "m:x", "权限", 2);
  c_->AddResource(12, 10, 1, "m:y", "子菜单", 1);
  c_->AddResource(13, 10, 2, "m:z", "停用", 0, 0);
  for (int id : {10, 11, 12, 13}) c_->GrantResource(1, id);
  c_->GrantRole(1, 1);
  const auto node = [](int id, int pid, const char* name, int type) {
    return boost::json::object{{"id", id},          {"pid", pid},         {"name", name},
                               {"type", type},      {"status", 1},        {"creator", ""},
                               {"createTime", nullptr}, {"children", nullptr}};
  };
  auto root = node(10, 0, "菜单", 1);
  root["children"] = boost::json::array{node(12, 10, "子菜单", 1), node(11, 10, "权限", 2)};
  EXPECT_EQ(c_->Call("GET", "/api/sys/accounts/1/resources", token).Body, Success(boost::json::array{root}));
}

/// Added roles are inserted with one time and the caller as creator, removed
/// ones deleted, kept ones untouched.
TEST_F(Accounts, SaveRolesAsDifferences) {
  const auto token = c_->Operator({"account:saveRoles"});
  c_->GrantRole(1, 2);
  c_->GrantRole(1, 3);
  ASSERT_EQ(c_->Call("POST", "/api/sys/accounts/roles", token, R"({"id":1,"roleIds":"1,2"})").Body, Success());
  const auto after = Grants(1);
  EXPECT_TRUE(std::regex_match(after, std::regex(R"(2:seed:0:2024-01-02 03:04:05\.000000 1:operator:9000:\d{4}-.+)")))
      << after;

  struct Step {
    const char* name;
    const char* body;
    int account;
    std::string expect;  // role ids by row, or the answer's message
  } steps[] = {
      {"same roles again change nothing", R"({"id":1,"roleIds":"2,1"})", 1, "2 1"},
      {"duplicates for an account without grants", R"({"id":4,"roleIds":"4,4"})", 4, "4 4"},
      {"empty list clears", R"({"ID":1,"RoleIds":""})", 1, ""},
      {"parts that name nothing are skipped", R"({"id":5,"roleIds":",x,0,7"})", 5, "7"},
      {"missing id", R"({"roleIds":"1"})", 0, "账号id不能为空"},
      {"id 0", R"({"id":0,"roleIds":"1"})", 0, "账号id不能为空"},
      {"negative id", R"({"id":-2,"roleIds":"1"})", 0, "账号id不能为空"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const auto res = c_->Call("POST", "/api/sys/accounts/roles", token, s.body);
    if (res.Code() == 200) {
      EXPECT_EQ(RoleIds(s.account), s.expect);
    } else {
      EXPECT_EQ(res.Body, Failure(s.expect));
    }
  }
  EXPECT_EQ(c_->Scalar("SELECT COUNT(*) FROM {db}.t_account_role WHERE account_id = 0 OR role_id = 0"), "0");
  ASSERT_EQ(c_->Call("POST", "/api/sys/accounts/roles", token, R"({"id":6,"roleIds":"1,2,3"})").Body, Success());
  EXPECT_EQ(c_->Scalar("SELECT CONCAT(COUNT(*), '/', COUNT(DISTINCT create_time)) FROM {db}.t_account_role WHERE "
                       "account_id = 6"),
            "3/1");
}

/// A refused insert answers an error and so does a caller without the code;
/// both leave their operation-log lines.
TEST_F(Accounts, FailedSaveAndRefusal) {
  const auto token = c_->Operator({"account:saveRoles"});
  c_->GrantRole(1, 2);
  c_->RefuseWrites("t_account_role", "INSERT");
  EXPECT_EQ(c_->Call("POST", "/api/sys/accounts/roles", token, R"({"id":1,"roleIds":"9"})").Body,
            Failure("保存用户角色失败"));
  EXPECT_EQ(RoleIds(1), "2");  // the failed insert stopped the save before its deletes
  EXPECT_EQ(c_->Call("POST", "/api/sys/accounts/roles", c_->Token(9100, "nobody"), R"({"id":1,"roleIds":""})").Body,
            Failure("token error", 501));
  EXPECT_EQ(RoleIds(1), "2");
  ASSERT_TRUE(c_->Server().WaitForLog("保存用户角色\n<-e errCode: 501, errMsg: token error\n"));
  const auto err = c_->Server().Process().Stderr();
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(\[ERROR\] \[base/ctx/log_handler\.cpp:\d+\] \[uid=9000\] \[uname=operator\] )"
                      R"(\[POST=/api/sys/accounts/roles\] : 保存用户角色\n--> \{"Id":1,"RoleIds":"9"\}\n)"
                      R"(<-e errCode: 400, errMsg: 保存用户角色失败\n)")))
      << err;
  EXPECT_NE(err.find("保存用户角色失败: refused by the test"), std::string::npos) << err;
}

}  // namespace
