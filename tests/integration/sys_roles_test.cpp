// The role routes over real HTTP: paging, the save rules, deletion, the
// resources granted to a role and saving them as differences.
#include "tests/support/suite_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

using testsupport::Failure;
using testsupport::Success;
using testsupport::SysConsole;

namespace {

// Checks the role routes against a running server: listing, saving, deleting and granting
// resources, with the database read back after most writes. Saving grants gets the closest look,
// because it compares the wanted list with the stored rows and changes only what differs; the
// tests therefore compare creators, times and row order, not just ids. Changes spanning several
// statements are made to fail at a late one, to prove that the earlier ones are undone. The same
// roles are also followed into login and the account routes, where their status and deletion show.
const std::vector<std::string> kCodes{"role:save", "role:del", "role:saveResources"};

class Roles : public testsupport::SysSuite {
 protected:
  /// "resource_id:creator:create_time" of the role's grants, by row id.
  static std::string Grants(int roleId) {
    // The row order makes an untouched grant keep its place. The creator's id sits between name
    // and time, as in "11:seed:0:2024-01-02 03:04:05.000000". Without rows GROUP_CONCAT yields
    // NULL, which arrives here as an empty string.
    return c_->Scalar("SELECT GROUP_CONCAT(CONCAT_WS(':', resource_id, creator, creator_id, create_time) ORDER BY id "
                      "SEPARATOR ' ') FROM {db}.t_role_resource WHERE role_id = " +
                      std::to_string(roleId));
  }
  static std::string SaveResources(const std::string& token, const std::string& body) {
    // The path is fixed to role 1, yet the id inside the body decides which role is saved, so a
    // body has to name its role.
    return boost::json::serialize(c_->Call("POST", "/api/sys/roles/1/resources", token, body).Body);
  }
};

std::vector<std::int64_t> Ids(const boost::json::value& list) {
  // The order of the list is kept, so comparing the result checks sorting as well. A list that is
  // null instead of an array makes as_array throw and fails the test.
  std::vector<std::int64_t> ids;
  for (const auto& e : list.as_array()) ids.push_back(e.at("id").as_int64());
  return ids;
}

TEST_F(Roles, Paging) {
  const auto token = c_->Token(1, "viewer");
  // Without roles the list is an empty array and total is 0, unlike the resource routes, which
  // then send no data.
  EXPECT_EQ(c_->Call("GET", "/api/sys/roles", token).Body,
            Success(boost::json::object{{"total", 0}, {"list", boost::json::array()}}));
  for (int i = 1; i <= 12; ++i) c_->AddRole(i, "role" + std::to_string(i), i % 2);
  // Roles come highest id first, ten to a page by default. With five to a page, page 2 skips 12 to
  // 8 and page 3 holds the remaining two; a page past the end is empty and no error. A page size
  // of 0 returns everything.
  struct Row {
    const char* query;
    std::vector<std::int64_t> ids;
  } rows[] = {
      {"", {12, 11, 10, 9, 8, 7, 6, 5, 4, 3}},
      {"?pageNum=2&pageSize=5", {7, 6, 5, 4, 3}},
      {"?pageNum=3&pageSize=5", {2, 1}},
      {"?pageNum=4&pageSize=5", {}},
      {"?pageSize=0", {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    const auto res = c_->Call("GET", std::string("/api/sys/roles") + r.query, token);
    ASSERT_EQ(res.Code(), 200) << res.Body;
    // The total is counted before paging, so it stays 12 even on the empty fourth page.
    EXPECT_EQ(res.Data().at("total"), 12);
    EXPECT_EQ(Ids(res.Data().at("list")), r.ids);
  }
  const auto first = c_->Call("GET", "/api/sys/roles?pageSize=1", token).Data().at("list").at(0).as_object();
  std::vector<std::string> keys;
  // Comparing objects ignores the order of keys, so they are collected in a vector to pin the
  // order in which the server writes them.
  for (const auto& kv : first) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "createTime", "creatorId", "creator", "updateTime", "modifierId",
                                            "modifier", "status", "name", "remark"}));
  // Role 12 heads the list and was seeded with status 12 % 2 = 0.
  EXPECT_EQ(first.at("status"), 0);
  EXPECT_EQ(c_->Call("GET", "/api/sys/roles?pageSize=abc", token).Body, Failure("query param not int"));
}

/// The keyword narrows the list to roles whose name or remark contains it.
TEST_F(Roles, KeywordNarrowsTheList) {
  const auto token = c_->Token(1, "viewer");
  for (int i = 1; i <= 12; ++i) c_->AddRole(i, "role" + std::to_string(i), 1);
  // No name contains "call", so the match on role 3 can only come from its remark.
  c_->Sql("UPDATE t_role SET remark = 'on-call duty' WHERE id = 3");
  // "role1" matches role1, role10, role11 and role12. Page 2 with two per page is then 10 and 1,
  // which shows that the filter runs before the paging.
  struct Row {
    const char* query;
    std::vector<std::int64_t> ids;
  } rows[] = {
      {"?keyword=role1", {12, 11, 10, 1}},
      {"?keyword=call", {3}},
      {"?keyword=role1&pageSize=2&pageNum=2", {10, 1}},
      {"?keyword=nothing", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    const auto res = c_->Call("GET", std::string("/api/sys/roles") + r.query, token);
    ASSERT_EQ(res.Code(), 200) << res.Body;
    EXPECT_EQ(Ids(res.Data().at("list")), r.ids);
  }
  // The total counts the matches: 4, neither all 12 roles nor the 2 on the page.
  EXPECT_EQ(c_->Call("GET", "/api/sys/roles?keyword=role1&pageSize=2", token).Data().at("total"), 4);
}

/// A new role takes the status given (0 without one); an update keeps what
/// the body leaves empty or 0.
TEST_F(Roles, SaveRules) {
  const auto token = c_->Operator(kCodes);
  // The steps work on one row, each starting from what the one before stored. As 0 means "keep" in
  // an update, the status can go from 1 to -1 but not back to 0 this way, and an empty remark
  // likewise leaves the old one in place.
  struct Step {
    const char* name;
    std::string body;
    const char* stored;  // status|name|remark|creator|modifier of the new role
  } steps[] = {
      {"insert without status", R"({"name":"审计","remark":"只读"})", "0|审计|只读|operator|operator"},
      {"enable", R"({"id":ID,"status":1})", "1|审计|只读|operator|operator"},
      {"status 0 keeps it", R"({"id":ID,"status":0,"name":"审计员"})", "1|审计员|只读|operator|operator"},
      {"status -1 is stored", R"({"id":ID,"status":-1,"remark":""})", "-1|审计员|只读|operator|operator"},
  };
  std::string id;
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    // The search is case-sensitive: it fills in the capital ID and leaves the key "id" alone. The
    // insert step has no placeholder, so the still empty id is not used there.
    if (const auto p = s.body.find("ID"); p != std::string::npos) s.body.replace(p, 2, id);
    EXPECT_EQ(c_->Call("POST", "/api/sys/roles", token, s.body).Body, Success());
    // Looked up once, after the insert, because a later step renames the role and this name would
    // no longer find it.
    if (id.empty()) id = c_->Scalar("SELECT id FROM {db}.t_role WHERE name = '审计'");
    EXPECT_EQ(c_->Scalar("SELECT CONCAT_WS('|', status, name, remark, creator, modifier) FROM {db}.t_role WHERE id = " +
                         id),
              s.stored);
  }
  // The route records no parameter: its lines end after the duration.
  ASSERT_TRUE(c_->Server().WaitForLog("[POST=/api/sys/roles] : 保存角色 ->"));
  const auto err = c_->Server().Process().Stderr();
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(\[POST=/api/sys/roles\] : 保存角色 ->\d+ms\n)"))) << err;
  // The search above is content with one good line; this one makes sure that none of the saves
  // logged a parameter line.
  EXPECT_FALSE(std::regex_search(err, std::regex(R"(保存角色 ->\d+ms\n-->)"))) << err;
}

/// A role created without a status passes nothing at login until enabled.
TEST_F(Roles, NewRolePassesNothingUntilEnabled) {
  const auto token = c_->Operator(kCodes);
  ASSERT_EQ(c_->Call("POST", "/api/sys/roles", token, R"({"name":"新角色"})").Body, Success());
  const auto roleId = std::stoull(c_->Scalar("SELECT id FROM {db}.t_role WHERE name = '新角色'"));
  c_->AddAccount(1, "alice", "pw");
  c_->AddResource(1, 0, 2, "p:one", "权限");
  // Account, resource and both grants are in place before the first login, so only the role's
  // status 0 can keep the permission out.
  c_->GrantRole(1, roleId);
  c_->GrantResource(roleId, 1);
  EXPECT_TRUE(c_->Login("alice", "pw").Data().at("permissions").is_null());
  ASSERT_EQ(c_->Call("POST", "/api/sys/roles", token, R"({"id":)" + std::to_string(roleId) + R"(,"status":1})").Body,
            Success());
  // Nothing but the role's status has changed since the first login, so the permission appears
  // because of it.
  EXPECT_EQ(c_->Login("alice", "pw").Data().at("permissions"), boost::json::array{"p:one"});
}

/// Deleting a role removes its resource grants and keeps its account grants.
TEST_F(Roles, Delete) {
  const auto token = c_->Operator(kCodes);
  c_->AddRole(5, "gone");
  c_->AddRole(6, "kept");
  c_->AddResource(1, 0, 1, "m", "菜单");
  c_->GrantResource(5, 1);
  c_->GrantResource(6, 1);
  // Account 1 gets both roles so that the checks below can tell a grant that is left over from a
  // role that still exists.
  c_->GrantRole(1, 5);
  c_->GrantRole(1, 6);
  EXPECT_EQ(c_->Call("DELETE", "/api/sys/roles/5", token).Body, Success());
  EXPECT_EQ(c_->Scalar("SELECT COUNT(*) FROM {db}.t_role WHERE id = 5"), "0");
  EXPECT_EQ(Grants(5), "");
  EXPECT_NE(Grants(6), "");
  EXPECT_EQ(c_->Scalar("SELECT GROUP_CONCAT(role_id ORDER BY id) FROM {db}.t_account_role WHERE account_id = 1"), "5,6");
  // The id list still names the deleted role 5, since it shows the grants as stored; the list of
  // roles below has only 6, because 5 has no row any more.
  EXPECT_EQ(c_->Call("GET", "/api/sys/accounts/1/roleIds", token).Body, Success(boost::json::array{5, 6}));
  const auto roles = c_->Call("GET", "/api/sys/accounts/1/roles", token).Data().as_array();
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles.at(0).at("name"), "kept");
  EXPECT_EQ(c_->Call("DELETE", "/api/sys/roles/x", token).Body, Failure("id不存在"));
}

/// The granted ids as they are stored, and the granted resources as trees
/// that leave out a resource whose parent is not granted.
TEST_F(Roles, GrantedResources) {
  const auto token = c_->Token(1, "viewer");
  c_->AddRole(1, "r");
  c_->AddResource(10, 0, 1, "m", "菜单", 2);
  c_->AddResource(11, 10, 2, "m:b", "乙", 2);
  c_->AddResource(12, 10, 2, "m:a", "甲", 1);
  // Resource 20 is not granted below, so 21 has no granted parent to hang from.
  c_->AddResource(20, 0, 1, "n", "未授权菜单");
  c_->AddResource(21, 20, 2, "n:a", "孤立授权");
  EXPECT_EQ(c_->Call("GET", "/api/sys/roles/1/resourceIds", token).Body, Success());
  EXPECT_EQ(c_->Call("GET", "/api/sys/roles/1/resources", token).Body, Success());
  // The grants are made in neither id nor weight order, and 404 names no resource at all.
  for (int id : {21, 11, 10, 12, 404}) c_->GrantResource(1, id);
  // The ids come back in the order of granting, with 404 among them; the tree can show only
  // resources that exist.
  EXPECT_EQ(c_->Call("GET", "/api/sys/roles/1/resourceIds", token).Body,
            Success(boost::json::array{21, 11, 10, 12, 404}));
  const auto tree = c_->Call("GET", "/api/sys/roles/1/resources", token).Data();
  ASSERT_EQ(tree.as_array().size(), 1u);
  const auto& root = tree.at(0);
  EXPECT_EQ(root.at("id"), 10);
  EXPECT_EQ(root.at("creator"), "seed");
  EXPECT_FALSE(root.at("createTime").is_null());
  // Weight 1 puts 12 before 11, although 11 was granted first and has the lower id.
  EXPECT_EQ(Ids(root.at("children")), (std::vector<std::int64_t>{12, 11}));
  EXPECT_EQ(root.at("children").at(0).at("children"), nullptr);
  EXPECT_EQ(c_->Call("GET", "/api/sys/roles/0/resources", token).Body, Failure("id不存在"));
}

/// New grants are inserted, missing ones deleted, kept ones untouched.
TEST_F(Roles, SaveResourcesAsDifferences) {
  const auto token = c_->Operator(kCodes);
  c_->GrantResource(1, 10);
  c_->GrantResource(1, 11);
  // The seeded grant must survive to the last character. Deleting and inserting it again would
  // replace its creator and time.
  const std::string kept = "11:seed:0:2024-01-02 03:04:05.000000";
  // Stored are 10 and 11, wanted are 11 and 12: so 12 is inserted, 10 is deleted and 11 is left
  // alone.
  EXPECT_EQ(SaveResources(token, R"({"id":1,"resourceIds":"11,12"})"), boost::json::serialize(Success()));
  const auto after = Grants(1);
  EXPECT_TRUE(std::regex_match(after, std::regex(kept + R"( 12:operator:9000:\d{4}-.+)"))) << after;

  // Each step starts from the grants the previous one left. In the second, both rows of 13 stay
  // for a single 13 in the list, " 14" is skipped for its leading space, 15 is added, and 11 and
  // 12 go.
  struct Step {
    const char* name;
    const char* body;
    std::string expect;  // resource ids by row, or the answer's message
  } steps[] = {
      {"duplicates are kept as given", R"({"id":1,"resourceIds":"11,12,13,13"})", "11 12 13 13"},
      {"parts that name nothing are skipped", R"({"id":1,"resourceIds":"13,abc,0,-4, 14,,15"})", "13 13 15"},
      {"empty list clears", R"({"id":1,"resourceIds":""})", ""},
      {"missing id", R"({"resourceIds":"1"})", "角色id不能为空"},
      {"id 0", R"({"id":0,"resourceIds":"1"})", "角色id不能为空"},
      {"negative id", R"({"id":-1,"resourceIds":"1"})", "角色id不能为空"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // The path names role 999 while the rows of role 1 are checked, which proves that the id in
    // the body counts.
    const auto res = c_->Call("POST", "/api/sys/roles/999/resources", token, s.body);
    const auto ids = c_->Scalar("SELECT GROUP_CONCAT(resource_id ORDER BY id SEPARATOR ' ') FROM {db}.t_role_resource "
                                "WHERE role_id = 1");
    // The expected text has two meanings: the stored ids after a success, the message after a
    // refusal.
    if (res.Code() == 200) {
      EXPECT_EQ(ids, s.expect);
    } else {
      EXPECT_EQ(res.Body, Failure(s.expect));
    }
  }
  // Neither the skipped 0 in a list nor a refused save without an id may leave a row behind.
  EXPECT_EQ(c_->Scalar("SELECT COUNT(*) FROM {db}.t_role_resource WHERE role_id = 0 OR resource_id = 0"), "0");
  // One save stamps all its rows with one time.
  EXPECT_EQ(c_->Call("POST", "/api/sys/roles/2/resources", token, R"({"id":2,"resourceIds":"1,2,3"})").Body,
            Success());
  // "3/1" means three rows and one distinct time. The column keeps microseconds, so times taken
  // row by row would almost certainly differ.
  EXPECT_EQ(c_->Scalar("SELECT CONCAT(COUNT(*), '/', COUNT(DISTINCT create_time)) FROM {db}.t_role_resource "
                       "WHERE role_id = 2"),
            "3/1");
}

/// Inserts run before deletes: with deletes refused, the added grant is
/// already stored when the save fails.
/// A change of several statements is one transaction: when its last
/// statement fails (a trigger refuses it), the earlier ones are undone too.
TEST_F(Roles, ChangesAreAllOrNothing) {
  struct Row {
    const char* name;
    // A function, because the seeding has to run after the Reset of its own round and not while
    // the table is being built.
    std::function<void()> setUp;
    const char* refusedTable;
    const char* method;
    const char* target;
    const char* body;
    const char* error;
    const char* check;  // the same before and after the failed call
  } rows[] = {
      {"role resources: inserts then a refused delete", [] { c_->GrantResource(1, 10); }, "t_role_resource",
       "POST", "/api/sys/roles/1/resources", R"({"id":1,"resourceIds":"12,13"})", "保存角色资源失败",
       "SELECT GROUP_CONCAT(resource_id ORDER BY id) FROM {db}.t_role_resource WHERE role_id = 1"},
      {"account roles: inserts then a refused delete", [] { c_->GrantRole(50, 1); }, "t_account_role", "POST",
       "/api/sys/accounts/roles", R"({"id":50,"roleIds":"2,3"})", "保存用户角色失败",
       "SELECT GROUP_CONCAT(role_id ORDER BY id) FROM {db}.t_account_role WHERE account_id = 50"},
      {"role deletion: the role, then its refused grants",
       [] {
         c_->AddRole(5, "r");
         c_->GrantResource(5, 10);
       },
       "t_role_resource", "DELETE", "/api/sys/roles/5", "", "删除角色失败",
       "SELECT CONCAT(COUNT(*), ':', (SELECT COUNT(*) FROM {db}.t_role_resource WHERE role_id = 5)) FROM "
       "{db}.t_role WHERE id = 5"},
      {"resource deletion: the resource, then its refused grants",
       [] {
         c_->AddResource(20, 0, 1, "r20", "r20");
         c_->GrantResource(1, 20);
       },
       "t_role_resource", "DELETE", "/api/sys/resources/20", "", "删除资源失败",
       "SELECT CONCAT(COUNT(*), ':', (SELECT COUNT(*) FROM {db}.t_role_resource WHERE resource_id = 20)) FROM "
       "{db}.t_resource WHERE id = 20"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Clears the rows and the trigger of the previous round. The operator is made after it, so
    // that its token and codes belong to the fresh state.
    c_->Reset();
    const auto token = c_->Operator({"role:del", "role:saveResources", "account:saveRoles", "resource:delete"});
    r.setUp();
    const auto before = c_->Scalar(r.check);
    // An empty result would mean that nothing was seeded, and comparing it with itself afterwards
    // would prove nothing.
    ASSERT_NE(before, "");
    // Only DELETE is refused, so earlier statements succeed and the change breaks at its last one.
    // In the first row 12 and 13 go in, then removing 10 fails, and the check must read "10"
    // again.
    c_->RefuseWrites(r.refusedTable, "DELETE");
    EXPECT_EQ(c_->Call(r.method, r.target, token, r.body).Body, Failure(r.error));
    EXPECT_EQ(c_->Scalar(r.check), before);
  }
  // Without the trigger the same change goes through whole.
  c_->Reset();
  const auto token = c_->Operator({"role:saveResources"});
  c_->GrantResource(1, 10);
  // The same body as in the first row, now accepted: 12 and 13 replace 10. This shows that the
  // failures above came from the trigger and not from the request.
  EXPECT_EQ(c_->Call("POST", "/api/sys/roles/1/resources", token, R"({"id":1,"resourceIds":"12,13"})").Code(), 200);
  EXPECT_EQ(c_->Scalar("SELECT GROUP_CONCAT(resource_id ORDER BY id) FROM {db}.t_role_resource WHERE role_id = 1"),
            "12,13");
}

/// Failed writes answer errors; callers without the code are refused; both
/// leave operation-log lines.
TEST_F(Roles, FailedWritesAndRefusals) {
  const auto token = c_->Operator(kCodes);
  const auto noCodes = c_->Token(9100, "nobody");  // never signed in: no codes
  c_->AddRole(5, "r");
  // Set after the role is added, since a refused INSERT would stop that one as well.
  c_->RefuseWrites("t_role", "INSERT");
  c_->RefuseWrites("t_role", "DELETE");
  c_->RefuseWrites("t_role_resource", "INSERT");
  // The first three rows pass the code check and fail in the database; the last three repeat the
  // same requests without the right to make them, so only the caller makes the difference.
  struct Row {
    const char* method;
    const char* target;
    std::string token;
    const char* body;
    boost::json::value expect;
  } rows[] = {
      {"POST", "/api/sys/roles", token, R"({"name":"新"})", Failure("保存角色失败")},
      {"DELETE", "/api/sys/roles/5", token, "", Failure("删除角色失败")},
      {"POST", "/api/sys/roles/5/resources", token, R"({"id":5,"resourceIds":"7"})", Failure("保存角色资源失败")},
      {"POST", "/api/sys/roles", noCodes, R"({"name":"新"})", Failure("token error", 501)},
      {"DELETE", "/api/sys/roles/5", "", "", Failure("token error", 501)},
      {"POST", "/api/sys/roles/5/resources", noCodes, R"({"id":5,"resourceIds":"7"})", Failure("token error", 501)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    EXPECT_EQ(c_->Call(r.method, r.target, r.token, r.body).Body, r.expect);
  }
  // The two are role 5 and the one that comes with the operator, so no insert got through and role
  // 5 was not deleted.
  EXPECT_EQ(c_->Scalar("SELECT COUNT(*) FROM {db}.t_role"), "2");
  EXPECT_EQ(Grants(5), "");
  // This is the last call made, so the snapshot is taken once its refusal has been logged.
  ASSERT_TRUE(c_->Server().WaitForLog("[POST=/api/sys/roles/5/resources] : 保存角色资源\n<-e errCode: 501"));
  const auto err = c_->Server().Process().Stderr();
  // The source line is matched by \d+, so edits to the log handler do not break the test.
  const std::string loc = R"(\[ERROR\] \[base/ctx/log_handler\.cpp:\d+\] )";
  // The failed write is logged with the user and the body. The refusals show neither, even for the
  // caller whose token does name a user.
  for (const auto& pattern : {
           loc + R"(\[uid=9000\] \[uname=operator\] \[POST=/api/sys/roles/5/resources\] : 保存角色资源\n)"
                 R"(--> \{"id":5,"resourceIds":"7"\}\n<-e errCode: 400, errMsg: 保存角色资源失败\n)",
           loc + R"(\[POST=/api/sys/roles/5/resources\] : 保存角色资源\n<-e errCode: 501, errMsg: token error\n)",
           loc + R"(\[DELETE=/api/sys/roles/5\] : 删除角色\n<-e errCode: 501, errMsg: token error\n)",
       }) {
    EXPECT_TRUE(std::regex_search(err, std::regex(pattern))) << pattern << "\n" << err;
  }
}

}  // namespace
