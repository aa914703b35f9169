// Probes for load balancers: /healthz and /readyz without a token, with real
// HTTP statuses and no operation-log line; readiness follows the console's
// database and a shared permission store. server.listen-address binds one
// address only.
#include "tests/support/console_server.hpp"
#include "tests/support/private_mariadb.hpp"
#include "tests/support/private_redis.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>

using namespace testsupport;

namespace {

/// HTTP status and the reason member ("" when absent) of a probe.
std::pair<int, std::string> Probe(ConsoleServer& s, const std::string& path) {
  const auto res = s.Call("GET", path);
  const auto body = boost::json::parse(res.Body).as_object();
  const auto* reason = body.if_contains("reason");
  return {res.Status, reason ? std::string(reason->as_string()) : ""};
}

/// True when a TCP connection to [::1]:port is accepted.
bool ReachableOnIpv6Loopback(unsigned short port) {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

/// Readiness follows the database: 503 with the reason while it is down,
/// 200 once it is back; liveness stays 200 throughout.
TEST(Health, ReadinessFollowsTheDatabase) {
  PrivateMariaDb mdb;
  ConsoleServer s("health_db", mdb.Env());
  EXPECT_EQ(Probe(s, "/healthz"), std::make_pair(200, std::string()));
  EXPECT_EQ(Probe(s, "/readyz"), std::make_pair(200, std::string()));

  mdb.Stop();
  const auto down = Probe(s, "/readyz");
  EXPECT_EQ(down.first, 503);
  EXPECT_EQ(down.second.rfind("database: ", 0), 0u) << down.second;
  EXPECT_EQ(Probe(s, "/healthz").first, 200);

  mdb.Start();
  EXPECT_EQ(Probe(s, "/readyz"), std::make_pair(200, std::string()));
  EXPECT_EQ(s.Process().Stderr().find("z] :"), std::string::npos) << "no operation-log line for a probe";
}

/// With the Redis permission store, readiness follows Redis too.
TEST(Health, ReadinessFollowsRedis) {
  PrivateRedis redis;
  ConsoleOptions o;
  o.ExtraServerYaml = "  permission-store: redis\n";
  o.ExtraYaml = "redis:\n  host: 127.0.0.1\n  port: " + std::to_string(redis.Port()) + "\n";
  ConsoleServer s("health_redis", o);
  EXPECT_EQ(Probe(s, "/readyz").first, 200);
  redis.Stop();
  const auto down = Probe(s, "/readyz");
  EXPECT_EQ(down.first, 503);
  EXPECT_EQ(down.second.rfind("permission store: ", 0), 0u) << down.second;
  redis.Start();
  EXPECT_EQ(Probe(s, "/readyz").first, 200);
}

/// By default every interface is bound (IPv6 loopback too); listen-address
/// binds only the one given; an address that is none stops start-up.
TEST(Health, ListenAddress) {
  ConsoleServer all("listen_all");
  EXPECT_TRUE(ReachableOnIpv6Loopback(all.Port()));

  ConsoleOptions o;
  o.ExtraServerYaml = "  listen-address: 127.0.0.1\n";
  ConsoleServer one("listen_one", o);
  EXPECT_EQ(one.Call("GET", "/healthz").Status, 200);
  EXPECT_FALSE(ReachableOnIpv6Loopback(one.Port()));
  EXPECT_NE(one.Process().Stderr().find("Listening and serving HTTP on 127.0.0.1:" + std::to_string(one.Port())),
            std::string::npos);

  TempDir dir("kv-listen-bad");
  dir.Write("config.yml",
            "server:\n  port: 0\n  jwt-key: k\n  listen-address: localhost\nmysql:\n  db-name: x\n");
  ServerProcess p(ConsoleBinary(), {"-e", "config.yml"}, dir.Path());
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 2);
  EXPECT_NE(p.Stderr().find("listen-address localhost is no IPv4 or IPv6 address"), std::string::npos)
      << p.Stderr();
}

}  // namespace
