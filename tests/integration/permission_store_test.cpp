// Permission codes in Redis: several console instances share sign-ins and
// ended tokens, a restart keeps them, a Redis restart fails no request, an
// unreachable Redis fails coded routes as a server error (not as a bad
// token), a configuration that does not ask for Redis never uses it, and a
// terminal ticket of one instance opens the terminal on another, and failed
// sign-ins count together at every instance.
#include "tests/support/console_twin.hpp"
#include "tests/support/machine_console.hpp"
#include "tests/support/private_redis.hpp"
#include "tests/support/reference_totp.hpp"
#include "tests/support/sys_console.hpp"
#include "tests/support/wait_for.hpp"
#include "tests/support/ws_client.hpp"
#include "tests/support/slack.hpp"
#include "tests/support/sshd_env.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace testsupport;

namespace {

constexpr const char* kCodedRoute = "/api/sys/accounts/roles";
constexpr const char* kCodedBody = R"({"id":9000,"roleIds":"9000"})";
constexpr const char* kTokenRoute = "/api/sys/accounts?pageNum=1&pageSize=10";

ConsoleOptions redisOptions(unsigned short redisPort, bool ask = true) {
  ConsoleOptions o;
  if (ask) o.ExtraServerYaml = "  permission-store: redis\n";
  o.ExtraYaml = "redis:\n  host: 127.0.0.1\n  port: " + std::to_string(redisPort) + "\n";
  return o;
}

int code(const JsonAnswer& a) { return a.Body.is_null() ? -a.Status : static_cast<int>(a.Code()); }

}  // namespace

/// A sign-in on one instance is honoured by another, and by the first after its restart.
TEST(PermissionStore, SharedAcrossInstancesAndRestarts) {
  PrivateRedis redis;
  auto a = std::make_unique<SysConsole>("perm_shared", redisOptions(redis.Port()));
  const auto token = a->Operator({"account:saveRoles"});
  ConsoleTwin b(a->Server());
  EXPECT_EQ(b.Status("POST", kCodedRoute, token, kCodedBody), 200);

  // The first instance again, as a fresh process on the same settings.
  ConsoleTwin restarted(a->Server());
  a->Server().Process().Kill();
  EXPECT_EQ(restarted.Status("POST", kCodedRoute, token, kCodedBody), 200);
}

/// Redis gone: coded routes and sign-ins answer the server error (the token
/// is not at fault, so the browser keeps it), token-only routes still
/// answer; Redis back: sign-ins work again.
TEST(PermissionStore, UnreachableRedisIsAServerError) {
  PrivateRedis redis;
  SysConsole a("perm_down", redisOptions(redis.Port()));
  const auto token = a.Operator({"account:saveRoles"});
  ASSERT_EQ(code(a.Call("POST", kCodedRoute, token, kCodedBody)), 200);

  redis.Stop();
  EXPECT_EQ(a.Call("POST", kCodedRoute, token, kCodedBody).Body, Failure("server error", 500));
  EXPECT_EQ(code(a.Call("GET", kTokenRoute, token)), 200);
  EXPECT_EQ(a.Login("operator", "operator-pw").Body, Failure("server error", 500));
  EXPECT_TRUE(a.Server().WaitForLog("redis 不可用"));

  redis.Start();
  const auto fresh = a.Login("operator", "operator-pw");
  ASSERT_EQ(code(fresh), 200);
  const std::string t(fresh.Data().at("token").as_string());
  EXPECT_EQ(code(a.Call("POST", kCodedRoute, t, kCodedBody)), 200);
  EXPECT_TRUE(a.Server().WaitForLog("redis 已恢复"));
}

/// A Redis restart breaks every pooled connection; the next requests each
/// find theirs broken and go again on a fresh one, so none of them fails.
TEST(PermissionStore, RedisRestartFailsNoRequest) {
  PrivateRedis redis(true);
  SysConsole a("perm_restart", redisOptions(redis.Port()));
  const auto token = a.Operator({"account:saveRoles"});
  // Several connections in the pool: requests at once.
  std::vector<std::thread> calls;
  for (int i = 0; i < 4; ++i) calls.emplace_back([&] { a.Call("POST", kCodedRoute, token, kCodedBody); });
  for (auto& t : calls) t.join();
  ASSERT_EQ(code(a.Call("POST", kCodedRoute, token, kCodedBody)), 200);

  redis.Stop();
  redis.Start();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(code(a.Call("POST", kCodedRoute, token, kCodedBody)), 200);
  }
  EXPECT_EQ(code(a.Login("operator", "operator-pw")), 200);
  EXPECT_EQ(a.Server().Process().Stderr().find("redis 不可用"), std::string::npos);
}

/// Tokens ended through one instance are refused by another at once, on
/// token-only and coded routes; a new sign-in counts on both.
TEST(PermissionStore, EndedTokensAcrossInstances) {
  PrivateRedis redis;
  SysConsole a("perm_ended", redisOptions(redis.Port()));
  const auto token = a.Operator({"account:saveRoles"});
  ConsoleTwin b(a.Server());
  ASSERT_EQ(b.Status("GET", kTokenRoute, token), 200);
  ASSERT_EQ(b.Status("POST", kCodedRoute, token, kCodedBody), 200);

  ASSERT_EQ(a.Call("POST", "/api/sys/accounts/logout", token).Body, Success());
  EXPECT_EQ(b.Status("GET", kTokenRoute, token), 501);
  EXPECT_EQ(b.Status("POST", kCodedRoute, token, kCodedBody), 501);

  const auto fresh = a.Login("operator", "operator-pw");
  ASSERT_EQ(code(fresh), 200);
  const std::string t(fresh.Data().at("token").as_string());
  EXPECT_EQ(b.Status("GET", kTokenRoute, t), 200);
  EXPECT_EQ(b.Status("POST", kCodedRoute, t, kCodedBody), 200);
}

/// A redis section alone changes nothing: codes stay in process memory and
/// no Redis needs to run.
TEST(PermissionStore, RedisSectionWithoutTheSettingIsUnused) {
  const ClosedPort noRedis;
  SysConsole a("perm_memory", redisOptions(noRedis.Port(), false));
  const auto token = a.Operator({"account:saveRoles"});
  EXPECT_EQ(code(a.Call("POST", kCodedRoute, token, kCodedBody)), 200);
  ConsoleTwin b(a.Server());
  EXPECT_EQ(b.Status("POST", kCodedRoute, token, kCodedBody), 501);
}

/// A store name the console does not know stops start-up.
TEST(PermissionStore, UnknownStoreStopsStartUp) {
  TempDir dir("kv-perm-unknown");
  dir.Write("config.yml", "server:\n  port: 0\n  jwt-key: k\n  permission-store: memcached\nmysql:\n  db-name: x\n");
  ServerProcess p(ConsoleBinary(), {"-e", "config.yml"}, dir.Path());
  EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 2);
  EXPECT_NE(p.Stderr().find("server.permission-store 未知: memcached"), std::string::npos) << p.Stderr();
}

/// The two steps of a sign-in may reach different instances: the ticket
/// lives in Redis, and dies there on its first use.
TEST(PermissionStore, TwoStepSignInAcrossInstances) {
  PrivateRedis redis;
  SysConsole a("perm_totp", redisOptions(redis.Port()));
  a.Reset();
  a.Sql("TRUNCATE TABLE t_account_totp");
  a.AddAccount(10, "alice", "alice-password");
  const auto token = std::string(a.Login("alice", "alice-password").Data().at("token").as_string());
  const auto setup = a.Call("POST", "/api/sys/accounts/totp/setup", token);
  const auto key = RefBase32Decode(std::string(setup.Data().at("secret").as_string()));
  const auto step = RefTotpNowStep();
  const auto enable = a.Call("POST", "/api/sys/accounts/totp/enable", token,
                             boost::json::serialize(boost::json::object{{"code", RefTotpCode(key, step)}}));
  ASSERT_EQ(code(enable), 200) << enable.Body;

  ConsoleTwin b(a.Server());
  const auto ticket = std::string(a.Login("alice", "alice-password").Data().at("ticket").as_string());
  const boost::json::object second{{"ticket", ticket}, {"code", RefTotpCode(key, step + 1)}};
  const auto signedIn = b.Post("/api/sys/accounts/login/totp", second);
  ASSERT_EQ(signedIn.at("code"), 200) << signedIn;
  EXPECT_EQ(signedIn.at("data").at("username"), "alice");
  const auto again = a.Call("POST", "/api/sys/accounts/login/totp", "", boost::json::serialize(second));
  EXPECT_EQ(again.Body, Failure("登录已过期, 请重新登录"));
}

/// A terminal ticket issued by one instance opens the terminal on another,
/// once.
TEST(PermissionStore, TerminalTicketAcrossInstances) {
  PrivateRedis redis;
  SysConsole a("perm_ticket", redisOptions(redis.Port()));
  const auto token = a.Operator({"machine:terminal"});
  const auto sshd = SshdFromEnv();
  ASSERT_EQ(a.Call("POST", "/api/machines", token, MachineBody(sshd, "ticket-box", sshd.Password)).Code(), 200);
  const auto machine = a.Scalar("SELECT MAX(id) FROM `{db}`.t_machine");
  const auto issued = a.Call("POST", "/api/machines/" + machine + "/terminal-ticket", token);
  ASSERT_EQ(issued.Code(), 200) << issued.Body;
  const std::string ticket(issued.Data().at("ticket").as_string());

  ConsoleTwin b(a.Server());
  const std::string path = "/api/machines/" + machine + "/terminal?ticket=" + ticket;
  WsClient ws(b.Port(), path);
  ws.Send(R"({"type":"cmd","msg":"echo ticket-$((40+2))\r"})");
  EXPECT_NE(ws.ReadUntil("ticket-42", Slackened(std::chrono::seconds(30))).find("ticket-42"), std::string::npos);
  WsClient again(a.Server().Port(), path);
  EXPECT_NE(again.ReadUntil("没有权限", Slackened(std::chrono::seconds(10))).find("没有权限"), std::string::npos);
}

/// Failed sign-ins at two instances count together: the failures spread over
/// both reach the limit and either then refuses the account, also a third
/// instance started later; another account still signs in. Redis gone, a
/// sign-in answers the server error instead of being checked unthrottled;
/// Redis back (with its data), the account is still held up.
TEST(PermissionStore, SignInThrottleAcrossInstances) {
  PrivateRedis redis(true);
  auto options = redisOptions(redis.Port());
  // A wait far longer than any test run: a refusal cannot have run out.
  options.ExtraServerYaml +=
      "  login-delay-base-ms: 600000\n  login-delay-max-ms: 600000\n  login-free-failures: 4\n"
      "  login-free-failures-per-address: 1000\n";
  SysConsole a("perm_throttle", options);
  a.Reset();
  a.AddAccount(1, "victim", "victim-pw-1");
  a.AddAccount(2, "other", "other-pw-1");
  ConsoleTwin b(a.Server());
  const auto loginAtB = [&](const std::string& user, const std::string& password) {
    return b.Post("/api/sys/accounts/login", {{"username", user}, {"password", password}});
  };
  const auto throttled = [](const boost::json::value& v) {
    return v.is_object() && v.at("code") == 400 &&
           std::string_view(v.at("msg").as_string()).starts_with("登录失败次数过多, 请");
  };
  const auto wrong = Failure("用户名或密码错误");

  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i % 2 == 0 ? a.Login("victim", "guess").Body : loginAtB("victim", "guess"), wrong);
  }
  EXPECT_TRUE(throttled(a.Login("victim", "guess").Body));
  EXPECT_TRUE(throttled(loginAtB("victim", "victim-pw-1")));
  EXPECT_TRUE(throttled(a.Login("victim", "victim-pw-1").Body));
  ConsoleTwin c(a.Server());
  EXPECT_TRUE(throttled(c.Post("/api/sys/accounts/login", {{"username", "victim"}, {"password", "victim-pw-1"}})));
  EXPECT_EQ(loginAtB("other", "other-pw-1").at("code"), 200);

  redis.Stop();
  EXPECT_EQ(a.Login("victim", "victim-pw-1").Body, Failure("server error", 500));
  EXPECT_EQ(loginAtB("other", "other-pw-1"), Failure("server error", 500));
  EXPECT_TRUE(a.Server().WaitForLog("登录限速 redis 不可用"));
  redis.Start();
  EXPECT_TRUE(throttled(loginAtB("victim", "victim-pw-1")));
  EXPECT_EQ(a.Login("other", "other-pw-1").Code(), 200);
}
