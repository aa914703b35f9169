// Two-step sign-in over real HTTP: enrolment, the second step with its
// ticket, replays and stale codes, recovery codes, disabling, the
// administrator's reset and enforced enrolment. The codes are computed here
// from the secret the console hands out, by a reference implementation of
// RFC 6238 that is itself checked against the RFC's published vectors.
#include "tests/support/reference_totp.hpp"
#include "tests/support/sys_console.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using testsupport::ConsoleOptions;
using testsupport::Failure;
using testsupport::JsonAnswer;
using testsupport::RefBase32Decode;
using testsupport::RefTotpCode;
using testsupport::RefTotpNowStep;
using testsupport::Success;
using testsupport::SysConsole;
using namespace std::chrono_literals;

namespace {

/// The reference the codes below come from, against RFC 6238 appendix B.
TEST(TotpReference, Rfc6238Vectors) {
  const std::string key = "12345678901234567890";
  const struct {
    std::int64_t time;
    const char* code;
  } rows[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
              {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.time);
    EXPECT_EQ(RefTotpCode(key, r.time / 30, 8), r.code);
    EXPECT_EQ(RefTotpCode(key, r.time / 30, 6), std::string(r.code).substr(2));
  }
}

// ---- the console ----------------------------------------------------------

const std::string kThrottled = "登录失败次数过多, 请60秒后再试";
const std::string kWrongCode = "验证码错误";
const std::string kDeadTicket = "登录已过期, 请重新登录";

// Any counted failure makes the account's next attempt wait a minute; the
// address has room for every failure of a test.
ConsoleOptions options(const std::string& more = "") {
  ConsoleOptions o;
  o.ExtraServerYaml =
      "  login-delay-base-ms: 60000\n  login-delay-max-ms: 60000\n  login-free-failures: 0\n"
      "  login-free-failures-per-address: 1000\n  totp-ticket-ms: 3000\n" +
      more;
  return o;
}

std::string str(const boost::json::value& v) { return std::string(v.as_string()); }

/// An account with an active second factor, as its owner knows it.
struct Enrolled {
  std::uint64_t Id = 0;
  std::string User, Password, Key;  // Key: the secret's bytes
  std::vector<std::string> RecoveryCodes;
  std::int64_t LastStep = 0;  // of the last code used

  /// A code the console has not taken yet: of a step after the last one
  /// used, inside the drift window however the step turns meanwhile.
  std::string NextCode() {
    while (LastStep + 1 > RefTotpNowStep() + 1) std::this_thread::sleep_for(200ms);
    LastStep = std::max(LastStep + 1, RefTotpNowStep());
    return RefTotpCode(Key, LastStep, 6);
  }
};

class Totp : public ::testing::Test {
 protected:
  explicit Totp(const std::string& more = "") : c_("totp", options(more)) {
    c_.Reset();
    c_.Sql("TRUNCATE TABLE t_account_totp");
  }

  JsonAnswer post(const std::string& path, const boost::json::object& body, const std::string& token = "") {
    return c_.Call("POST", "/api/sys/accounts/" + path, token, boost::json::serialize(body));
  }

  /// The ticket of the password step of an account with a second factor.
  std::string firstStep(const std::string& user, const std::string& password) {
    const auto res = c_.Login(user, password);
    EXPECT_EQ(res.Code(), 200) << res.Body;
    const auto& d = res.Data().as_object();
    EXPECT_EQ(d.size(), 2u) << res.Body;  // no token before the second step
    EXPECT_EQ(d.at("totpRequired"), true);
    return str(d.at("ticket"));
  }

  JsonAnswer secondStep(const std::string& ticket, const std::string& code) {
    return post("login/totp", {{"ticket", ticket}, {"code", code}});
  }

  /// Creates the account and enrols it with a token of its own.
  Enrolled enrol(std::uint64_t id, const std::string& user) {
    Enrolled e;
    e.Id = id;
    e.User = user;
    e.Password = user + "-password";
    c_.AddAccount(id, user, e.Password);
    const auto login = c_.Login(user, e.Password);
    const auto token = str(login.Data().at("token"));
    const auto setup = post("totp/setup", {}, token);
    EXPECT_EQ(setup.Code(), 200) << setup.Body;
    const auto secret = str(setup.Data().at("secret"));
    EXPECT_EQ(str(setup.Data().at("otpauthUrl")),
              "otpauth://totp/Korvane:" + user + "?secret=" + secret + "&issuer=Korvane");
    e.Key = RefBase32Decode(secret);
    EXPECT_EQ(e.Key.size(), 20u);  // 160 bits
    EXPECT_EQ(post("totp/enable", {{"code", RefTotpCode(e.Key, RefTotpNowStep() - 3, 6)}}, token).Body, Failure(kWrongCode));
    const auto enable = post("totp/enable", {{"code", e.NextCode()}}, token);
    EXPECT_EQ(enable.Code(), 200) << enable.Body;
    for (const auto& rc : enable.Data().at("recoveryCodes").as_array()) e.RecoveryCodes.push_back(str(rc));
    EXPECT_EQ(e.RecoveryCodes.size(), 10u);
    return e;
  }

  /// The account's next sign-in attempt waits: the last failure was counted.
  void expectCounted(const Enrolled& e) { EXPECT_EQ(c_.Login(e.User, e.Password).Body, Failure(kThrottled)); }

  SysConsole c_;
};

/// Enrolment, then the password step answers a ticket and no token, the
/// second step answers what a one-step sign-in answers, and its token holds
/// the account's codes. Two-step sign-ins leave no failure behind.
TEST_F(Totp, TwoStepSignIn) {
  auto e = enrol(10, "alice");
  c_.AddRole(1, "admins");
  c_.AddResource(1, 0, 1, "sys", "系统管理");
  c_.AddResource(2, 1, 2, "account:resetTotp", "重置两步验证");
  c_.GrantRole(10, 1);
  c_.GrantResource(1, 1);
  c_.GrantResource(1, 2);
  c_.AddAccount(11, "bob", "bob-password");

  // A one-time code, then a recovery code.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto ticket = firstStep(e.User, e.Password);
    const auto res = secondStep(ticket, round == 0 ? e.NextCode() : e.RecoveryCodes[0]);
    ASSERT_EQ(res.Code(), 200) << res.Body;
    const auto& d = res.Data().as_object();
    EXPECT_EQ(d.size(), 4u);
    EXPECT_EQ(d.at("username"), "alice");
    EXPECT_EQ(d.at("permissions"), boost::json::array({"account:resetTotp"}));
    EXPECT_EQ(d.at("menus").as_array().size(), 1u);
    // The token works, on a coded route too: the codes were registered.
    const auto token = str(d.at("token"));
    EXPECT_EQ(c_.Call("GET", "/api/sys/accounts/totp", token).Body, Success(boost::json::array({10})));
    EXPECT_EQ(c_.Call("PUT", "/api/sys/accounts/12/totp", token).Body, Failure("该账号未开启两步验证"));
  }
  // The secret is stored sealed, the recovery codes only as digests.
  const auto stored = c_.Scalar("SELECT CONCAT(secret, ' ', recovery_codes) FROM {db}.t_account_totp WHERE account_id = 10");
  EXPECT_EQ(stored.rfind("enc:v1:", 0), 0u) << stored;
  for (const auto& rc : e.RecoveryCodes) EXPECT_EQ(stored.find(rc), std::string::npos);
}

/// An account without a second factor signs in in one step with exactly the
/// answer it always had, beside an account that has one.
TEST_F(Totp, OneStepSignInUnchanged) {
  enrol(10, "alice");
  c_.AddAccount(11, "bob", "bob-password");
  const auto res = c_.Server().Call("POST", "/api/sys/accounts/login", R"({"username":"bob","password":"bob-password"})");
  const auto token = str(boost::json::parse(res.Body).at("data").at("token"));
  EXPECT_EQ(res.Body, R"({"code":200,"msg":"success","data":{"token":")" + token +
                          R"(","username":"bob","menus":null,"permissions":null}})");
}

/// Every refused second step answers its error and counts as a failed
/// sign-in of the ticket's account.
TEST_F(Totp, RefusedSecondSteps) {
  struct Row {
    const char* name;
    std::string expected;
    std::function<JsonAnswer(Enrolled&, Enrolled& other)> attempt;
  };
  const std::vector<Row> rows = {
      {"wrong code", kWrongCode,
       [&](Enrolled& e, Enrolled&) {
         auto code = e.NextCode();
         code[5] = code[5] == '9' ? '0' : static_cast<char>(code[5] + 1);
         return secondStep(firstStep(e.User, e.Password), code);
       }},
      {"code two steps old", kWrongCode,
       [&](Enrolled& e, Enrolled&) {
         return secondStep(firstStep(e.User, e.Password), RefTotpCode(e.Key, RefTotpNowStep() - 2, 6));
       }},
      {"reused code", kWrongCode,
       [&](Enrolled& e, Enrolled&) {
         const auto code = e.NextCode();
         EXPECT_EQ(secondStep(firstStep(e.User, e.Password), code).Code(), 200);
         return secondStep(firstStep(e.User, e.Password), code);
       }},
      {"reused ticket", kDeadTicket,
       [&](Enrolled& e, Enrolled&) {
         const auto ticket = firstStep(e.User, e.Password);
         EXPECT_EQ(secondStep(ticket, e.NextCode()).Code(), 200);
         return secondStep(ticket, e.RecoveryCodes[0]);
       }},
      {"expired ticket", kDeadTicket,
       [&](Enrolled& e, Enrolled&) {
         const auto ticket = firstStep(e.User, e.Password);
         std::this_thread::sleep_for(4s);  // the ticket lives 3 s here
         return secondStep(ticket, e.NextCode());
       }},
      {"ticket of another account", kWrongCode,
       [&](Enrolled& e, Enrolled& other) { return secondStep(firstStep(e.User, e.Password), other.NextCode()); }},
  };
  std::uint64_t id = 20;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto e = enrol(id, "user" + std::to_string(id));
    auto other = enrol(id + 1, "user" + std::to_string(id + 1));
    id += 2;
    EXPECT_EQ(r.attempt(e, other).Body, Failure(r.expected));
    expectCounted(e);
    // The other account was not held up.
    EXPECT_EQ(c_.Login(other.User, other.Password).Code(), 200);
  }
  // A ticket that names no account is refused too.
  EXPECT_EQ(secondStep("not-a-ticket", "123456").Body, Failure(kDeadTicket));
}

/// A recovery code stands in for a one-time code once.
TEST_F(Totp, RecoveryCodeWorksOnce) {
  auto e = enrol(10, "alice");
  const auto first = secondStep(firstStep(e.User, e.Password), e.RecoveryCodes[3]);
  ASSERT_EQ(first.Code(), 200) << first.Body;
  EXPECT_EQ(first.Data().at("username"), "alice");
  // Others still work, also typed in capitals.
  std::string upper = e.RecoveryCodes[4];
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(secondStep(firstStep(e.User, e.Password), upper).Code(), 200);
  EXPECT_EQ(secondStep(firstStep(e.User, e.Password), e.RecoveryCodes[3]).Body, Failure(kWrongCode));
  expectCounted(e);
}

/// Disabling needs a right code; the administrator's reset needs its code
/// and refuses one's own account; afterwards the account signs in in one step.
TEST_F(Totp, DisableAndReset) {
  auto e = enrol(10, "alice");
  const auto token = c_.Token(10, "alice");
  EXPECT_EQ(c_.Call("GET", "/api/sys/accounts/totp/status", token).Body, Success({{"active", true}}));
  const auto code = e.NextCode();
  EXPECT_EQ(post("totp/disable", {{"code", code}}).Body, Failure("token error", 501));
  EXPECT_EQ(post("totp/disable", {{"code", "000000"}}, token).Body, Failure(kWrongCode));
  // The wrong code counted like a failed sign-in.
  EXPECT_EQ(post("totp/disable", {{"code", code}}, token).Body, Failure(kThrottled));
  // Setting up again while active is refused, and the secret is not answered.
  EXPECT_EQ(post("totp/setup", {}, token).Body, Failure("两步验证已开启, 请先关闭"));
  auto f = enrol(11, "carol");
  EXPECT_EQ(post("totp/disable", {{"code", f.NextCode()}}, c_.Token(11, "carol")).Body, Success());
  EXPECT_EQ(c_.Login("carol", f.Password).Data().as_object().count("token"), 1u);
  EXPECT_EQ(c_.Call("GET", "/api/sys/accounts/totp/status", c_.Token(11, "carol")).Body, Success({{"active", false}}));

  const auto admin = c_.Operator({"account:resetTotp"});
  EXPECT_EQ(c_.Call("GET", "/api/sys/accounts/totp", admin).Body, Success(boost::json::array({10})));
  EXPECT_EQ(c_.Call("PUT", "/api/sys/accounts/10/totp", c_.Token(11, "carol")).Body, Failure("token error", 501));
  EXPECT_EQ(c_.Call("PUT", "/api/sys/accounts/9000/totp", admin).Body,
            Failure("不能重置自己的两步验证, 请使用关闭两步验证"));
  EXPECT_EQ(c_.Call("PUT", "/api/sys/accounts/10/totp", admin).Body, Success());
  EXPECT_EQ(c_.Call("PUT", "/api/sys/accounts/10/totp", admin).Body, Failure("该账号未开启两步验证"));
  EXPECT_EQ(c_.Call("GET", "/api/sys/accounts/totp", admin).Body, Success(boost::json::array()));
  EXPECT_TRUE(c_.Server().WaitForLog("重置两步验证"));
}

/// Codes, secrets, recovery codes and tickets never reach the log.
TEST_F(Totp, NothingSecretInTheLog) {
  auto e = enrol(10, "alice");
  std::vector<std::string> secrets = e.RecoveryCodes;
  const auto ticket = firstStep(e.User, e.Password);
  const auto code = e.NextCode();
  secrets.push_back(ticket);
  secrets.push_back(code);
  EXPECT_EQ(secondStep(ticket, code).Code(), 200);
  const auto wrong = RefTotpCode(e.Key, RefTotpNowStep() - 5, 6);
  secrets.push_back(wrong);
  EXPECT_EQ(secondStep(firstStep(e.User, e.Password), wrong).Code(), 400);
  const auto token = c_.Token(10, "alice");
  c_.Sql("DELETE FROM t_account_totp");
  const auto setup = post("totp/setup", {}, token);
  secrets.push_back(str(setup.Data().at("secret")));
  ASSERT_TRUE(c_.Server().WaitForLog("两步验证登录"));
  ASSERT_TRUE(c_.Server().WaitForLog("生成两步验证密钥"));
  const auto log = c_.Server().Process().Stderr();
  for (const auto& s : secrets) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(std::regex_search(log, std::regex("(^|[^0-9A-Za-z])" + s + "($|[^0-9A-Za-z])")));
  }
}

class TotpRequired : public Totp {
 protected:
  TotpRequired() : Totp("  totp-required: true\n") {}
};

/// With server.totp-required, an account without a second factor gets an
/// enrolment ticket that only the enrolment routes take; enabling finishes
/// the sign-in; the next sign-in has two steps.
TEST_F(TotpRequired, ForcesEnrolment) {
  c_.AddAccount(10, "alice", "alice-password");
  const auto login = c_.Login("alice", "alice-password");
  ASSERT_EQ(login.Code(), 200) << login.Body;
  const auto& d = login.Data().as_object();
  EXPECT_EQ(d.size(), 2u);
  EXPECT_EQ(d.at("totpEnrolRequired"), true);
  const auto ticket = str(d.at("ticket"));
  // The ticket is no token, and no one gets in without either.
  EXPECT_EQ(c_.Call("GET", "/api/sys/accounts", ticket).Body, Failure("token error", 501));
  EXPECT_EQ(post("totp/setup", {}).Body, Failure("token error", 501));
  EXPECT_EQ(post("totp/setup", {{"ticket", ticket + "0"}}).Body, Failure("token error", 501));

  const auto setup = post("totp/setup", {{"ticket", ticket}});
  ASSERT_EQ(setup.Code(), 200) << setup.Body;
  Enrolled e;
  e.Id = 10;
  e.User = "alice";
  e.Password = "alice-password";
  e.Key = RefBase32Decode(str(setup.Data().at("secret")));
  const auto enable = post("totp/enable", {{"ticket", ticket}, {"code", e.NextCode()}});
  ASSERT_EQ(enable.Code(), 200) << enable.Body;
  EXPECT_EQ(enable.Data().at("recoveryCodes").as_array().size(), 10u);
  EXPECT_EQ(enable.Data().at("username"), "alice");
  const auto token = str(enable.Data().at("token"));
  EXPECT_EQ(c_.Call("GET", "/api/sys/accounts/totp", token).Body, Success(boost::json::array({10})));
  // The enrolment ticket died with its use.
  EXPECT_EQ(post("totp/setup", {{"ticket", ticket}}).Body, Failure("token error", 501));

  EXPECT_EQ(secondStep(firstStep("alice", "alice-password"), e.NextCode()).Data().at("username"), "alice");
}

}  // namespace
