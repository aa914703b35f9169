// The resource routes over real HTTP: the tree, reading one resource, the
// save rules, status changes, deletion with grants, refusals and failed writes.
#include "base/utils/json.hpp"
#include "tests/support/suite_fixtures.hpp"

#include <gtest/gtest.h>

#include <regex>

using testsupport::Failure;
using testsupport::Success;
using testsupport::SysConsole;

namespace {

// Checks the resource routes by sending requests to a running server and comparing whole JSON
// bodies, then reading the table wherever a write was, or must not have been, made. Each test
// seeds its own rows and takes a token: reads use one without codes, while writes use one made
// with the codes below. Tables of rows or steps drive most tests, and in several of them a step
// relies on what earlier steps stored. The last two tests also look into the server log, since an
// answer alone shows neither who called nor why a write failed.
const std::vector<std::string> kCodes{"resource:add", "resource:changeStatus", "resource:delete"};

/// Ids and nesting of a tree, as "2(5),1(4,3)".
std::string Shape(const boost::json::value& nodes) {
  // Null prints as "null" and an empty array as nothing, so a mismatch shows which of the two the
  // server sent.
  if (nodes.is_null()) return "null";
  std::string out;
  for (const auto& n : nodes.as_array()) {
    if (!out.empty()) out += ",";
    out += std::to_string(n.at("id").as_int64());
    // A leaf prints as its bare id only when its children are null; with an empty array node 4
    // would print as "4()". The expected text therefore pins the null too.
    if (!n.at("children").is_null()) out += "(" + Shape(n.at("children")) + ")";
  }
  return out;
}

/// The seed time of the fixture's rows as the API writes it.
std::string SeedTime() {
  std::tm tm{};
  // Years count from 1900 and months from 0, so the fields mean 2024-01-02 03:04:05, read by
  // mktime as local time of the test process.
  tm.tm_year = 124;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // A negative value leaves it to mktime to find out whether daylight saving applies on that day.
  tm.tm_isdst = -1;
  return utils::FormatTime(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

class Resources : public testsupport::SysSuite {
 protected:
  // Joins the columns with '|' so that one comparison covers several of them. CONCAT_WS drops a
  // NULL together with its separator, while an empty string keeps its place. That is why callers
  // test nullable columns with IS NULL or IS NOT NULL.
  std::string Stored(const std::string& columns, const std::string& id) {
    return c_->Scalar("SELECT CONCAT_WS('|'," + columns + ") FROM {db}.t_resource WHERE id = " + id);
  }
};

/// Roots and siblings by weight; leaves carry children null; an entry whose
/// parent is missing is left out with everything below it.
TEST_F(Resources, TreeByWeight) {
  const auto token = c_->Token(1, "viewer");
  // An empty table answers the bare Success(), not an empty array.
  EXPECT_EQ(c_->Call("GET", "/api/sys/resources", token).Body, Success());
  // The arguments are id, pid, type, code, name, weight and, optionally, status, which is 1 when
  // left out. Weights 2 and 1 put root 2 before root 1, and -1 and 5 put 4 before 3, so the order
  // of insertion would not pass.
  c_->AddResource(1, 0, 1, "a", "一", 2);
  c_->AddResource(2, 0, 1, "b", "二", 1);
  c_->AddResource(3, 1, 2, "a:x", "三", 5);
  c_->AddResource(4, 1, 1, "a:y", "四", -1, 0);
  c_->AddResource(5, 2, 2, "b:x", "五", 0);
  // Parent 99 does not exist. With weight 0, resource 6 would come ahead of both roots if it were
  // promoted to one, and 7 has an existing parent yet must vanish along with it.
  c_->AddResource(6, 99, 1, "orphan", "孤儿", 0);
  c_->AddResource(7, 6, 2, "orphan:x", "孤儿下", 0);
  const auto res = c_->Call("GET", "/api/sys/resources", token);
  ASSERT_EQ(res.Code(), 200) << res.Body;
  EXPECT_EQ(Shape(res.Data()), "2(5),1(4,3)");
  // This is child 4 of root 1. Comparing the whole object also proves that the tree sends no
  // further fields, such as the code or weight that a single read returns.
  const auto& leaf = res.Data().at(1).at("children").at(0);
  EXPECT_EQ(leaf, (boost::json::object{{"id", 4},
                                       {"pid", 1},
                                       {"name", "四"},
                                       {"type", 1},
                                       {"status", 0},
                                       {"creator", "seed"},
                                       {"createTime", SeedTime()},
                                       {"children", nullptr}}));
  EXPECT_EQ(c_->Call("GET", "/api/sys/resources", "").Body, Failure("token error", 501));
}

TEST_F(Resources, GetById) {
  const auto token = c_->Token(1, "viewer");
  // Parent 3 is not seeded: a single read returns the row as stored, whereas the tree would leave
  // it out.
  c_->AddResource(5, 3, 2, "x:y", "名称", 7);
  const auto t = SeedTime();
  // A well-formed id without a row (999) is a success with no data, while 0 and x do not count as
  // ids. In the full row meta is the text "{}" and not an object, and a row never updated has a
  // null updateTime but an empty modifier.
  struct Row {
    const char* target;
    boost::json::value expect;
  } rows[] = {
      {"/api/sys/resources/5",
       Success(boost::json::object{{"id", 5},         {"createTime", t},  {"creatorId", 0},   {"creator", "seed"},
                                   {"updateTime", nullptr}, {"modifierId", 0}, {"modifier", ""}, {"pid", 3},
                                   {"type", 2},       {"status", 1},      {"code", "x:y"},    {"name", "名称"},
                                   {"weight", 7},     {"meta", "{}"}})},
      {"/api/sys/resources/999", Success()},
      {"/api/sys/resources/x", Failure("id不存在")},
      {"/api/sys/resources/0", Failure("id不存在")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(c_->Call("GET", r.target, token).Body, r.expect);
  }
}

/// The save rules in order: each row runs on what the rows before it left.
TEST_F(Resources, Save) {
  const auto token = c_->Operator(kCodes);
  // Neither seeded code is empty, so the first save without a code can still take the empty one.
  c_->AddResource(1, 0, 1, "sys", "系统");
  c_->AddResource(2, 0, 1, "other", "其他");
  // The order is part of the test. The second empty code is refused only because the first one is
  // stored by then, and the updates need the row that the insert step creates.
  struct Step {
    const char* name;
    std::string body;
    boost::json::value expect;
  } steps[] = {
      {"parent missing", R"({"pid":999,"code":"a","name":"A","type":1})", Failure("该父资源不存在")},
      {"code of another", R"({"pid":1,"code":"other"})", Failure("该code已存在")},
      {"code with a comma", R"({"pid":1,"code":"a,b"})", Failure("code不能包含','")},
      {"first empty code", R"({"pid":1,"name":"无编码"})", Success()},
      {"second empty code", R"({"pid":0,"name":"又无编码"})", Failure("该code已存在")},
      {"insert", R"({"pid":1,"code":"new","name":"新","type":300,"weight":3,"meta":{"b":1,"a":{"d":2,"c":[{"z":1,"y":2}]}}})",
       Success()},
      {"keys in any case", R"({"PID":1,"Code":"case","NAME":"大小写"})", Success()},
      {"update keeping the code", R"({"id":ID,"code":"new","name":"改名"})", Success()},
      {"update to the code of another", R"({"id":ID,"code":"other"})", Failure("该code已存在")},
      {"update of a missing id with a code", R"({"id":123456,"code":"zz"})", Failure("该资源不存在")},
      {"update of a missing id without a code", R"({"id":123456,"name":"zz"})", Failure("该资源不存在")},
      {"string for a number", R"({"pid":"1"})", Failure("json: cannot unmarshal string into value of type number")},
  };
  std::string id;
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (const auto p = s.body.find("ID"); p != std::string::npos) s.body.replace(p, 2, id);
    EXPECT_EQ(c_->Call("POST", "/api/sys/resources", token, s.body).Body, s.expect);
    // The answer carries no id, so the new row is looked up by its code. It is checked at once
    // because a later step changes its name and meta.
    if (std::string(s.name) == "insert") {
      id = c_->Scalar("SELECT id FROM {db}.t_resource WHERE code = 'new'");
      // Type 300 is stored as 44, which is 300 - 256, what remains in eight bits. Status becomes 1
      // though the body sends none, the keys of meta come back sorted at each level, and an insert
      // fills the modifier as well as the creator.
      EXPECT_EQ(Stored("pid,type,status,name,weight,meta,creator_id,creator,modifier,create_time IS NOT NULL", id),
                R"(1|44|1|新|3|{"a":{"c":[{"y":2,"z":1}],"d":2},"b":1}|9000|operator|operator|1)");
    }
  }
  // The update kept pid, type, weight and status, stored meta "null" and the modifier.
  EXPECT_EQ(Stored("pid,type,status,name,weight,meta,creator,modifier_id,modifier", id),
            "1|44|1|改名|3|null|operator|9000|operator");
  EXPECT_EQ(c_->Scalar("SELECT COUNT(*) FROM {db}.t_resource WHERE code = ''"), "1");
  // An update that finds no row must not turn into an insert.
  EXPECT_EQ(c_->Scalar("SELECT COUNT(*) FROM {db}.t_resource WHERE id = 123456"), "0");
}

TEST_F(Resources, ChangeStatus) {
  const auto token = c_->Operator(kCodes);
  c_->AddResource(5, 0, 1, "m", "菜单");
  // The last field is the status of row 5 after the call, so on a refusal it repeats the value
  // left by the last success. Reordering the rows means working these values out again.
  struct Row {
    const char* target;
    boost::json::value expect;
    const char* status;
  } rows[] = {
      {"/api/sys/resources/5/-1", Success(), "-1"},
      {"/api/sys/resources/5/0", Failure("status不存在"), "-1"},
      {"/api/sys/resources/5/x", Failure("status不存在"), "-1"},
      {"/api/sys/resources/x/1", Failure("id不存在"), "-1"},
      {"/api/sys/resources/5/1", Success(), "1"},
      {"/api/sys/resources/77/1", Failure("该资源不存在"), "1"},
      // The status is read at its own width: what does not fit counts as no number.
      {"/api/sys/resources/5/-4294967295", Failure("status不存在"), "1"},
      {"/api/sys/resources/5/257", Failure("status不存在"), "1"},
      {"/api/sys/resources/5/127", Success(), "127"},
      {"/api/sys/resources/5/-128", Success(), "-128"},
      {"/api/sys/resources/5/-129", Failure("status不存在"), "-128"},
      {"/api/sys/resources/5/128", Failure("status不存在"), "-128"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    // The answer matters as much as the column here. Cut to 32 bits -4294967295 would become 1,
    // and 257 cut to 8 bits would too; as 1 is already stored, only the body shows that they were
    // refused.
    EXPECT_EQ(c_->Call("PUT", r.target, token).Body, r.expect);
    EXPECT_EQ(Stored("status", "5"), r.status);
  }
  // Only the status column is written.
  EXPECT_EQ(Stored("code,name,update_time IS NULL,modifier", "5"), "m|菜单|1|");
}

TEST_F(Resources, Delete) {
  const auto token = c_->Operator(kCodes);
  c_->AddResource(1, 0, 1, "m", "菜单");
  c_->AddResource(2, 1, 2, "m:x", "权限");
  c_->AddResource(3, 0, 2, "y", "其他");
  // The pairs are role and resource: two roles hold resource 2, so its deletion has to clear both
  // grants and leave the one on 3.
  for (auto [role, resource] : {std::pair{1, 2}, {2, 2}, {1, 3}}) c_->GrantResource(role, resource);
  EXPECT_EQ(c_->Call("DELETE", "/api/sys/resources/1", token).Body, Failure("请先删除该资源的所有子资源"));
  EXPECT_EQ(c_->Call("DELETE", "/api/sys/resources/2", token).Body, Success());
  EXPECT_EQ(c_->Scalar("SELECT COUNT(*) FROM {db}.t_resource WHERE id = 2"), "0");
  // The filter leaves out roles from 9000 up, so that only the grants seeded above are compared.
  EXPECT_EQ(c_->Scalar("SELECT GROUP_CONCAT(CONCAT(role_id, ':', resource_id) ORDER BY id) FROM {db}.t_role_resource "
                       "WHERE role_id < 9000"),
            "1:3");
  // Accepted now, because its only child went with the delete of 2.
  EXPECT_EQ(c_->Call("DELETE", "/api/sys/resources/1", token).Body, Success());
  EXPECT_EQ(c_->Call("DELETE", "/api/sys/resources/0", token).Body, Failure("id不存在"));
}

/// Callers without the route's code are refused, and the refusal is logged.
TEST_F(Resources, Refusals) {
  const auto onlyAdd = c_->Operator({"resource:add"});
  c_->AddResource(5, 0, 1, "m", "菜单");
  // The cases are no token, a token lacking the route's code, and a token with one character too
  // many. The PUT asks for status 0, which is refused as a status once the code is held, so the
  // token error shows that the code is checked first.
  struct Row {
    const char* method;
    const char* target;
    std::string token;
  } rows[] = {
      {"POST", "/api/sys/resources", ""},
      {"PUT", "/api/sys/resources/5/0", onlyAdd},
      {"DELETE", "/api/sys/resources/5", onlyAdd},
      {"DELETE", "/api/sys/resources/5", c_->Token(9000, "operator") + "x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    EXPECT_EQ(c_->Call(r.method, r.target, r.token, "{}").Body, Failure("token error", 501));
  }
  EXPECT_EQ(c_->Scalar("SELECT status FROM {db}.t_resource WHERE id = 5"), "1");
  ASSERT_TRUE(c_->Server().WaitForLog("[DELETE=/api/sys/resources/5] : 删除资源\n<-e errCode: 501, errMsg: token error\n"));
  ASSERT_TRUE(c_->Server().WaitForLog("[PUT=/api/sys/resources/5/0] : 修改资源状态\n<-e errCode: 501, errMsg: token error\n"));
}

/// A write the database refuses answers an error, logged with its cause.
TEST_F(Resources, FailedWrites) {
  const auto token = c_->Operator(kCodes);
  c_->AddResource(5, 0, 1, "m", "菜单");
  c_->AddResource(6, 0, 1, "n", "叶子");
  // The refusals start after the seeding, because a refused INSERT would stop the seed rows too.
  c_->RefuseWrites("t_resource", "INSERT");
  c_->RefuseWrites("t_resource", "UPDATE");
  c_->RefuseWrites("t_resource", "DELETE");
  // Each request passes the save or delete rules, so that only the write itself can fail: the code
  // "fresh" is free and resource 6 has no children.
  struct Row {
    const char* method;
    const char* target;
    const char* body;
    const char* msg;
  } rows[] = {
      {"POST", "/api/sys/resources", R"({"code":"fresh","name":"新"})", "保存资源失败"},
      {"POST", "/api/sys/resources", R"({"id":5,"name":"改"})", "保存资源失败"},
      {"PUT", "/api/sys/resources/5/-1", "", "保存资源失败"},
      {"DELETE", "/api/sys/resources/6", "", "删除资源失败"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target + " " + r.body);
    EXPECT_EQ(c_->Call(r.method, r.target, token, r.body).Body, Failure(r.msg));
  }
  EXPECT_EQ(c_->Scalar("SELECT COUNT(*) FROM {db}.t_resource WHERE code = 'fresh'"), "0");
  EXPECT_EQ(c_->Scalar("SELECT CONCAT(name, status) FROM {db}.t_resource WHERE id = 5"), "菜单1");
  EXPECT_EQ(c_->Scalar("SELECT COUNT(*) FROM {db}.t_resource WHERE id = 6"), "1");
  // Waits for the line of the last call before taking the snapshot that the checks below search.
  ASSERT_TRUE(c_->Server().WaitForLog("errMsg: 删除资源失败"));
  const auto err = c_->Server().Process().Stderr();
  // The parameter line shows the body after parsing: fields that were not sent appear with 0 or
  // null, under capitalized names.
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(\[ERROR\] \[base/ctx/log_handler\.cpp:\d+\] \[uid=9000\] \[uname=operator\] )"
                      R"(\[POST=/api/sys/resources\] : 保存资源\n--> \{"Pid":0,"Id":0,"Code":"fresh","Name":"新",)"
                      R"("Type":0,"Weight":0,"Meta":null\}\n<-e errCode: 400, errMsg: 保存资源失败\n)")))
      << err;
  // The database's own message reaches the log only; the answers compared above hold just the
  // general text.
  EXPECT_NE(err.find("保存资源失败: refused by the test"), std::string::npos) << err;
}

}  // namespace
