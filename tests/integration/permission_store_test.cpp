// Permission codes in Redis: several console instances share sign-ins, a
// restart keeps them, an unreachable Redis refuses coded routes only, and a
// configuration that does not ask for Redis never uses it.
#include "tests/support/reference_totp.hpp"
#include "tests/support/sys_console.hpp"
#include "tests/support/wait_for.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace testsupport;

namespace {

constexpr const char* kCodedRoute = "/api/sys/accounts/roles";
constexpr const char* kCodedBody = R"({"id":9000,"roleIds":"9000"})";
constexpr const char* kTokenRoute = "/api/sys/accounts?pageNum=1&pageSize=10";

/// A private redis-server without persistence. Redis cannot report a port
/// the system chose, so it is given a candidate port and, when another
/// process holds that port (redis ends with "Address already in use"), a new
/// one; a restart keeps the port, tried again while it is still held.
class Redis {
 public:
  Redis() : dir_("kv-redis") {
    for (int attempt = 0; attempt < 20; ++attempt) {
      port_ = ClosedPort().Port();
      if (tryStart()) return;
    }
    throw std::runtime_error("redis did not start:\n" + proc_->Stdout());
  }
  void Start() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (tryStart()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("redis did not start again:\n" + proc_->Stdout());
  }
  void Stop() { proc_.reset(); }
  unsigned short Port() const { return port_; }

 private:
  bool tryStart() {
    proc_ = std::make_unique<ServerProcess>(
        "/usr/bin/redis-server",
        std::vector<std::string>{"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--appendonly",
                                 "no", "--dir", dir_.Path()},
        dir_.Path());
    const bool ready = WaitFor([this] {
      return proc_->Stdout().find("Ready to accept connections") != std::string::npos || !proc_->Running();
    });
    return ready && proc_->Running();
  }
  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> proc_;
};

ConsoleOptions redisOptions(unsigned short redisPort, bool ask = true) {
  ConsoleOptions o;
  if (ask) o.ExtraServerYaml = "  permission-store: redis\n";
  o.ExtraYaml = "redis:\n  host: 127.0.0.1\n  port: " + std::to_string(redisPort) + "\n";
  return o;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// A second console on the first one's configuration (port 0: one of its
/// own) and schema.
class Twin {
 public:
  explicit Twin(ConsoleServer& first) : dir_("kv-twin") {
    dir_.Write("config.yml", readFile(first.Dir().Path() + "/config.yml"));
    proc_ = std::make_unique<ServerProcess>(ConsoleBinary(), std::vector<std::string>{"-e", "config.yml"}, dir_.Path());
    const auto port = proc_->WaitForListening(std::chrono::seconds(60));
    if (!port) throw std::runtime_error(proc_->Stderr());
    port_ = *port;
  }
  int Status(const std::string& method, const std::string& target, const std::string& token,
             const std::string& body = "") {
    const auto res = HttpCall(port_, method, target, body, {{"Authorization", token}});
    if (res.Status != 200) return res.Status;
    return res.Body.find("\"code\":200") != std::string::npos ? 200 : 501;
  }
  /// The JSON answer of a POST without a token.
  boost::json::value Post(const std::string& target, const boost::json::object& body) {
    return boost::json::parse(HttpCall(port_, "POST", target, boost::json::serialize(body)).Body);
  }

 private:
  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> proc_;
};

int code(const JsonAnswer& a) { return a.Body.is_null() ? -a.Status : static_cast<int>(a.Code()); }

}  // namespace

/// A sign-in on one instance is honoured by another, and by the first after its restart.
TEST(PermissionStore, SharedAcrossInstancesAndRestarts) {
  Redis redis;
  auto a = std::make_unique<SysConsole>("perm_shared", redisOptions(redis.Port()));
  const auto token = a->Operator({"account:saveRoles"});
  Twin b(a->Server());
  EXPECT_EQ(b.Status("POST", kCodedRoute, token, kCodedBody), 200);

  // The first instance again, as a fresh process on the same settings.
  Twin restarted(a->Server());
  a->Server().Process().Kill();
  EXPECT_EQ(restarted.Status("POST", kCodedRoute, token, kCodedBody), 200);
}

/// Redis gone: coded routes are refused, token-only routes still answer;
/// Redis back: sign-ins work again.
TEST(PermissionStore, UnreachableRedisFailsClosed) {
  Redis redis;
  SysConsole a("perm_down", redisOptions(redis.Port()));
  const auto token = a.Operator({"account:saveRoles"});
  ASSERT_EQ(code(a.Call("POST", kCodedRoute, token, kCodedBody)), 200);

  redis.Stop();
  EXPECT_EQ(code(a.Call("POST", kCodedRoute, token, kCodedBody)), 501);
  EXPECT_EQ(code(a.Call("GET", kTokenRoute, token)), 200);
  EXPECT_NE(code(a.Login("operator", "operator-pw")), 200);
  EXPECT_TRUE(a.Server().WaitForLog("redis 不可用"));

  redis.Start();
  const auto fresh = a.Login("operator", "operator-pw");
  ASSERT_EQ(code(fresh), 200);
  const std::string t(fresh.Data().at("token").as_string());
  EXPECT_EQ(code(a.Call("POST", kCodedRoute, t, kCodedBody)), 200);
  EXPECT_TRUE(a.Server().WaitForLog("redis 已恢复"));
}

/// A redis section alone changes nothing: codes stay in process memory and
/// no Redis needs to run.
TEST(PermissionStore, RedisSectionWithoutTheSettingIsUnused) {
  const ClosedPort noRedis;
  SysConsole a("perm_memory", redisOptions(noRedis.Port(), false));
  const auto token = a.Operator({"account:saveRoles"});
  EXPECT_EQ(code(a.Call("POST", kCodedRoute, token, kCodedBody)), 200);
  Twin b(a.Server());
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
  Redis redis;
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

  Twin b(a.Server());
  const auto ticket = std::string(a.Login("alice", "alice-password").Data().at("ticket").as_string());
  const boost::json::object second{{"ticket", ticket}, {"code", RefTotpCode(key, step + 1)}};
  const auto signedIn = b.Post("/api/sys/accounts/login/totp", second);
  ASSERT_EQ(signedIn.at("code"), 200) << signedIn;
  EXPECT_EQ(signedIn.at("data").at("username"), "alice");
  const auto again = a.Call("POST", "/api/sys/accounts/login/totp", "", boost::json::serialize(second));
  EXPECT_EQ(again.Body, Failure("登录已过期, 请重新登录"));
}
