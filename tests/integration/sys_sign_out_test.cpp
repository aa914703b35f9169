// Ending tokens over real HTTP: signing out, a password set by an
// administrator or by its owner and disabling an account make every earlier
// token of the account fail on token-only and coded routes, also after a
// restart; a new sign-in, even within the same second, counts.
#include "tests/support/console_twin.hpp"
#include "tests/support/sys_console.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

constexpr const char* kTokenRoute = "/api/sys/accounts?pageNum=1&pageSize=10";
constexpr const char* kCodedRoute = "/api/sys/accounts/roles";
constexpr const char* kLogout = "/api/sys/accounts/logout";

class SignOut : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { c_ = new SysConsole("sign_out"); }
  static void TearDownTestSuite() {
    delete c_;
    c_ = nullptr;
  }
  void SetUp() override {
    c_->Reset();
    admin_ = c_->Operator({"account:saveRoles", "account:changeStatus", "account:resetPassword"});
    // Account 2 holds the role-saving code through role 2.
    c_->AddAccount(2, "target", "target-pw-1");
    c_->AddRole(2, "savers");
    c_->GrantRole(2, 2);
    c_->GrantResource(2, 9001);
  }
  static std::string SignIn(const std::string& user, const std::string& password) {
    const auto res = c_->Login(user, password);
    if (res.Body.is_null() || res.Code() != 200) throw std::runtime_error("sign-in failed: " + boost::json::serialize(res.Body));
    return std::string(res.Data().at("token").as_string());
  }
  /// The envelope codes of the token on a token-only and on a coded route.
  static std::pair<std::int64_t, std::int64_t> Codes(const std::string& token) {
    return {c_->Call("GET", kTokenRoute, token).Code(),
            c_->Call("POST", kCodedRoute, token, R"({"id":2,"roleIds":"2"})").Code()};
  }
  static SysConsole* c_;
  std::string admin_;
};
SysConsole* SignOut::c_ = nullptr;

using Pair = std::pair<std::int64_t, std::int64_t>;

/// Each way of ending an account's tokens ends all of them (two sign-ins,
/// the header and the query parameter alike) and leaves other accounts
/// alone; the account signs in again at once and that token counts.
TEST_F(SignOut, EndsEveryEarlierToken) {
  struct Row {
    const char* name;
    std::function<void(const std::string& targetToken)> end;
    const char* password;  // the target's afterwards
  } rows[] = {
      {"sign-out", [](const std::string& t) { ASSERT_EQ(c_->Call("POST", kLogout, t).Body, Success()); }, "target-pw-1"},
      {"reset by an administrator",
       [this](const std::string&) {
         ASSERT_EQ(c_->Call("PUT", "/api/sys/accounts/2/password", admin_, R"({"password":"target-pw-2"})").Body,
                   Success());
       },
       "target-pw-2"},
      {"own password change",
       [](const std::string& t) {
         ASSERT_EQ(c_->Call("POST", "/api/sys/accounts/password", t,
                            R"({"oldPassword":"target-pw-1","newPassword":"target-pw-3"})")
                       .Body,
                   Success());
       },
       "target-pw-3"},
      {"disabled and enabled again",
       [this](const std::string&) {
         ASSERT_EQ(c_->Call("PUT", "/api/sys/accounts/2/status", admin_, R"({"status":0})").Body, Success());
         ASSERT_EQ(c_->Call("PUT", "/api/sys/accounts/2/status", admin_, R"({"status":1})").Body, Success());
       },
       "target-pw-1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    const auto first = SignIn("target", "target-pw-1");
    const auto second = SignIn("target", "target-pw-1");
    ASSERT_EQ(Codes(first), Pair(200, 200));
    ASSERT_EQ(Codes(second), Pair(200, 200));
    r.end(first);
    EXPECT_EQ(Codes(first), Pair(501, 501));
    EXPECT_EQ(Codes(second), Pair(501, 501));
    EXPECT_EQ(c_->Call("GET", std::string(kTokenRoute) + "&token=" + second, "").Code(), 501);
    EXPECT_EQ(Codes(admin_), Pair(200, 200)) << "another account's token is untouched";

    const auto again = SignIn("target", r.password);
    EXPECT_EQ(Codes(again), Pair(200, 200));
    EXPECT_EQ(c_->Call("GET", std::string(kTokenRoute) + "&token=" + again, "").Code(), 200);
  }
}

/// Signing out needs a valid token: without one, or with an ended one, it is
/// refused like any token route and ends nothing; it is logged.
TEST_F(SignOut, NeedsAValidToken) {
  const auto token = SignIn("target", "target-pw-1");
  for (const std::string& bad : std::vector<std::string>{"", "not-a-token", "Bearer " + token}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(c_->Call("POST", kLogout, bad).Body, Failure("token error", 501));
  }
  EXPECT_EQ(Codes(token), Pair(200, 200));
  EXPECT_EQ(c_->Call("POST", kLogout, token).Body, Success());
  EXPECT_EQ(c_->Call("POST", kLogout, token).Body, Failure("token error", 501));
  EXPECT_TRUE(c_->Server().WaitForLog("[uname=target] [POST=/api/sys/accounts/logout] : 退出登录"));
}

/// Ended tokens stay ended for a console started afterwards (the floor is
/// stored in the database, not only in the ending process's memory).
TEST_F(SignOut, EndedTokensStayEndedAfterARestart) {
  const auto ended = SignIn("target", "target-pw-1");
  const auto kept = SignIn("operator", "operator-pw");
  ASSERT_EQ(c_->Call("POST", kLogout, ended).Body, Success());
  ConsoleTwin restarted(c_->Server());
  EXPECT_EQ(restarted.Status("GET", kTokenRoute, ended), 501);
  EXPECT_EQ(restarted.Status("GET", kTokenRoute, kept), 200);
}

}  // namespace
