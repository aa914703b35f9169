// Permission checks and the operation log over real HTTP.
#include "tests/support/suite_fixtures.hpp"
#include "tests/support/jwt_forge.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <regex>

using testsupport::ConsoleServer;

namespace {

// A refusal shows in the body only: the HTTP status that comes with it is still 200.
const std::string kRefused = R"({"code":501,"msg":"token error","data":null})";
// Timestamp with milliseconds; the trailing space belongs to it, as the patterns append the level
// directly.
const std::string kLine = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";

// The tests share one server_, so each logs in under account ids of its own and the codes stored
// by one do not change what another sees.
class Access : public testsupport::ConsoleSuite<Access> {
 protected:
  /// Stores the codes for the account and returns its token.
  static std::string Login(std::uint64_t id, const std::string& name, const std::string& codesJson) {
    // codesJson is pasted in as raw JSON, so it must be a whole array such as ["test:run"]; name
    // is not escaped.
    const auto res = server_->Call("POST", "/api/test/codes",
                                   R"({"id":)" + std::to_string(id) + R"(,"username":")" + name + R"(","codes":)" +
                                       codesJson + "}");
    const auto body = boost::json::parse(res.Body);
    return std::string(body.at("data").as_string());
  }
};

TEST_F(Access, TokenTransportAndRefusals) {
  const auto token = Login(5, "ops", R"(["test:run"])");
  // One hour ahead, so that expiry is not what decides the rows with forged tokens.
  const std::string future = std::to_string(std::time(nullptr) + 3600);
  // The claims match those of an accepted token; only the signing key differs.
  const auto otherKey = testsupport::ForgeToken(R"({"alg":"HS256"})",
                                                R"({"exp":)" + future + R"(,"id":5,"username":"ops"})", "nope", "sha256");
  // Right key, id claim as given.
  const auto withId = [&](const std::string& id) {
    // The id goes in unquoted and exactly as spelled, so 5.0 reaches the server as a JSON number
    // with a fraction part.
    return testsupport::ForgeToken(R"({"alg":"HS256"})", R"({"exp":)" + future + R"(,"id":)" + id + R"(,"username":"ops"})",
                                   server_->JwtKey(), "sha256");
  };
  // The refused ids are ones a careless conversion would turn into a valid account: 5.5 truncates
  // to 5, and 18446744073709551621 is 2^64 + 5, which wraps to 5 in 64 bits. 1.8446744073709552e19
  // is 2^64 itself, one past the largest unsigned 64-bit value.
  struct Row {
    const char* name;
    std::string target;
    std::map<std::string, std::string> headers;
    bool accepted;
  } rows[] = {
      {"header", "/api/test/token", {{"Authorization", token}}, true},
      {"query parameter", "/api/test/token?token=" + token, {}, true},
      {"empty header falls back to query", "/api/test/token?token=" + token, {{"Authorization", ""}}, true},
      {"Bearer prefix", "/api/test/token", {{"Authorization", "Bearer " + token}}, false},
      {"no token", "/api/test/token", {}, false},
      {"other key", "/api/test/token", {{"Authorization", otherKey}}, false},
      {"garbage", "/api/test/token", {{"Authorization", "abc.def.ghi"}}, false},
      {"id written as 5.0", "/api/test/token", {{"Authorization", withId("5.0")}}, true},
      {"id with a fraction", "/api/test/token", {{"Authorization", withId("5.5")}}, false},
      {"negative id", "/api/test/token", {{"Authorization", withId("-1")}}, false},
      {"id past 64 bits", "/api/test/token", {{"Authorization", withId("18446744073709551621")}}, false},
      {"id of 2^64", "/api/test/token", {{"Authorization", withId("1.8446744073709552e19")}}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto res = server_->Call("GET", r.target, "", r.headers);
    EXPECT_EQ(res.Status, 200);
    if (r.accepted) {
      // For the 5.0 row this also demands that the id is answered as the integer 5.
      EXPECT_EQ(res.Body, R"({"code":200,"msg":"success","data":{"id":5,"username":"ops"}})");
    } else {
      EXPECT_EQ(res.Body, kRefused);
    }
  }
}

TEST_F(Access, CodedRoutesNeedTheCode) {
  // The needed code stands second in the list, so looking at the first entry alone would not pass.
  const auto holder = Login(11, "holder", R"(["x:y","test:run"])");
  // Near misses: one code merely starts with test:run, the other differs in case. Only a whole,
  // case-sensitive match refuses both.
  const auto other = Login(12, "other", R"(["test:runs","TEST:RUN"])");
  const auto none = Login(13, "none", "[]");
  EXPECT_EQ(server_->Call("GET", "/api/test/coded", "", {{"Authorization", holder}}).Body,
            R"({"code":200,"msg":"success","data":{"id":11,"username":"holder"}})");
  for (const auto& t : {other, none}) {
    EXPECT_EQ(server_->Call("GET", "/api/test/coded", "", {{"Authorization", t}}).Body, kRefused);
    EXPECT_EQ(server_->Call("GET", "/api/test/token", "", {{"Authorization", t}}).Status, 200);
  }
  // A token whose account never stored codes (as after a restart).
  const auto fresh = testsupport::ForgeToken(
      R"({"alg":"HS256","typ":"JWT"})",
      R"({"exp":)" + std::to_string(std::time(nullptr) + 3600) + R"(,"id":99,"username":"ghost"})",
      server_->JwtKey(), "sha256");
  // The claims name no codes, so a valid signature is not enough here; the same token is accepted
  // below on the route without a code.
  EXPECT_EQ(server_->Call("GET", "/api/test/coded", "", {{"Authorization", fresh}}).Body, kRefused);
  EXPECT_EQ(server_->Call("GET", "/api/test/token", "", {{"Authorization", fresh}}).Body,
            R"({"code":200,"msg":"success","data":{"id":99,"username":"ghost"}})");
}

/// The operation-log lines in their exact layout.
TEST_F(Access, OperationLogLines) {
  const auto token = Login(21, "auditor", R"(["test:run"])");
  // The query string is sent on purpose: the expected line shows the path without ?x=1.
  server_->Call("GET", "/api/test/coded?x=1", "", {{"Authorization", token}});
  // Sent without a token, so the refusal line has no uid and uname parts.
  server_->Call("GET", "/api/test/coded");
  server_->Call("GET", "/api/test/biz");
  server_->Call("GET", "/api/test/fail");
  server_->Call("POST", "/api/test/bind", R"({"username":"alice","password":"hunter2"})");
  // Waits for the title of the last request sent, since copying stderr earlier could miss its
  // line.
  ASSERT_TRUE(server_->WaitForLog("测试绑定"));
  const auto err = server_->Process().Stderr();
  // The source line number is left open, so edits to log_handler.cpp do not break the patterns.
  const std::string loc = R"(\[base/ctx/log_handler\.cpp:\d+\])";
  // A success ends in its duration and a --> line; an error has no duration and a <-e line. The
  // business error and the refusal show an errCode, while the unexpected error shows only its
  // errMsg and continues with a further line starting " 0# ".
  struct Row {
    const char* name;
    std::string pattern;
  } rows[] = {
      {"coded success", kLine + R"(\[INFO\] )" + loc +
                            R"( \[uid=21\] \[uname=auditor\] \[GET=/api/test/coded\] : 测试权限码 ->\d+ms\n--> \{"machineId":7\}\n)"},
      {"refusal", kLine + R"(\[ERROR\] )" + loc +
                      R"( \[GET=/api/test/coded\] : 测试权限码\n<-e errCode: 501, errMsg: token error\n)"},
      {"business error", kLine + R"(\[ERROR\] )" + loc +
                             R"( \[GET=/api/test/biz\] : 测试业务错误\n<-e errCode: 400, errMsg: 名称不能为空\n)"},
      {"unexpected error", kLine + R"(\[ERROR\] )" + loc +
                               R"( \[GET=/api/test/fail\] : 测试意外错误\n<-e errMsg: disk on fire\n 0# )"},
      {"parameter as JSON text", kLine + R"(\[INFO\] )" + loc + R"( \[POST=/api/test/bind\] : 测试绑定 ->\d+ms\n--> "alice"\n)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Searches the whole output, so lines from other requests may stand before or after the match.
    EXPECT_TRUE(std::regex_search(err, std::regex(r.pattern))) << err;
  }
  // The password was part of the bind request, yet only "alice" may reach the log.
  EXPECT_EQ(err.find("hunter2"), std::string::npos);
  // Unlogged routes leave no operation line.
  EXPECT_EQ(err.find("[GET=/api/test/list]"), std::string::npos);
}

}  // namespace
