// Signing in to machines with stored SSH keys, and failures that tell their
// cause, over real HTTP against private sshd servers.
#include "tests/support/files_console.hpp"
#include "tests/support/machine_console.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/ws_client.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

using testsupport::MachineConsole;

namespace {

const std::string kSuccess = R"({"code":200,"msg":"success","data":null})";

std::string causeEnvelope(const std::string& msg, const std::string& cause) {
  return R"({"code":400,"msg":")" + msg + R"(","data":{"cause":")" + cause + R"("}})";
}

class MachineKeys : public ::testing::Test {
 protected:
  MachineKeys() : console_("machine_keys") {}

  std::string scalar(const std::string& sql) {
    return testsupport::QueryScalar(console_.Server().Schema().Env(),
                                    std::regex_replace(sql, std::regex("t_machine"),
                                                       "`" + console_.Server().Schema().Name() + "`.t_machine"));
  }
  /// A save body for the account of env with the given members added.
  static std::string body(const testsupport::SshdEnv& env, boost::json::object extra) {
    boost::json::object o{{"name", "m"}, {"ip", env.Host}, {"port", env.Port}, {"username", env.User}};
    for (auto& [k, v] : extra) o[k] = v;
    return boost::json::serialize(o);
  }
  std::string save(const std::string& body) { return boost::json::serialize(console_.Post("/api/machines", body)); }

  MachineConsole console_;
};

/// On a server that takes keys only, ed25519, ECDSA and RSA keys (OpenSSH
/// and PEM text, with and without a passphrase) sign in; the key and its
/// passphrase are stored sealed and never answered; a password alone, a
/// wrong passphrase and a text that is no key are refused with their cause.
TEST_F(MachineKeys, KeySignInOnAServerThatTakesKeysOnly) {
  testsupport::PrivateSshd server;
  struct Row {
    const char* name;
    const char* type;
    const char* passphrase;
    bool pem;
  } rows[] = {
      {"ed25519", "ed25519", "", false},
      {"ecdsa with a passphrase", "ecdsa", "ecdsa pass", false},
      {"rsa in PEM with a passphrase", "rsa", "rsa-pass", true},
      {"rsa in OpenSSH text", "rsa", "", false},
  };
  std::vector<std::string> keys;
  for (const auto& r : rows) keys.push_back(server.AuthorizeNewKey(r.type, r.passphrase, r.pem));
  server.KeysOnly();
  const auto env = server.Env();

  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    ASSERT_EQ(save(body(env, {{"name", rows[i].name}, {"privateKey", keys[i]}, {"passphrase", rows[i].passphrase}})),
              kSuccess);
    const auto id = console_.LastMachineId();
    EXPECT_EQ(console_.Top(id).at("code"), 200);
    const auto row = " FROM t_machine WHERE id = " + std::to_string(id);
    EXPECT_EQ(scalar("SELECT LEFT(private_key, 4)" + row), "enc:");
    EXPECT_EQ(scalar("SELECT password" + row), "");
    EXPECT_EQ(scalar("SELECT LEFT(passphrase, 4)" + row), *rows[i].passphrase ? "enc:" : "");
  }
  const auto list = boost::json::serialize(console_.Get("/api/machines?pageSize=100"));
  EXPECT_EQ(list.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(list.find("rsa-pass"), std::string::npos);
  EXPECT_EQ(list.find("\"privateKey\""), std::string::npos) << list;
  EXPECT_EQ(list.find("\"passphrase\""), std::string::npos) << list;

  const std::string machines = scalar("SELECT COUNT(*) FROM t_machine");
  struct Refused {
    const char* name;
    boost::json::object extra;
    const char* cause;
  } refused[] = {
      {"password only", {{"password", env.Password}}, "authentication failed"},
      {"wrong passphrase", {{"privateKey", keys[2]}, {"passphrase", "not it"}}, "key not usable"},
      {"no passphrase for a protected key", {{"privateKey", keys[1]}}, "key not usable"},
      {"not a key", {{"privateKey", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n"}},
       "key not usable"},
  };
  for (auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(save(body(env, r.extra)), causeEnvelope("该机器无法连接", r.cause));
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM t_machine"), machines);
  // Neither the key nor the passphrase reaches the log.
  const std::string log = console_.Server().Process().Stderr();
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(log.find("rsa-pass"), std::string::npos);
}

/// A key signs in before a password: the key is tried first, and a machine
/// with both still signs in when the server no longer accepts the password.
TEST_F(MachineKeys, TheKeyIsTriedThenThePassword) {
  testsupport::PrivateSshd server;
  const auto env = server.Env();
  const std::string key = server.AuthorizeNewKey("ed25519");
  // A key the server does not know, then the right password.
  testsupport::PrivateSshd other;
  const std::string unknownKey = other.AuthorizeNewKey("ed25519");
  EXPECT_EQ(save(body(env, {{"privateKey", unknownKey}, {"password", env.Password}})), kSuccess);
  ASSERT_EQ(save(body(env, {{"name", "both"}, {"privateKey", key}, {"password", env.Password}})), kSuccess);
  const auto id = console_.LastMachineId();
  server.KeysOnly();
  EXPECT_EQ(console_.Top(id).at("code"), 200);
  EXPECT_EQ(console_.Top(id - 1).at("code"), 400);
}

/// A TCP port on 127.0.0.1 (bound on port 0) that counts the connections it
/// is offered and closes each at once.
class CountingListener {
 public:
  CountingListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~CountingListener() { ::close(fd_); }
  int Port() const { return port_; }
  /// Connections waiting to be accepted (none is ever accepted).
  int Offered() const {
    int n = 0;
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return n;
      ::close(c);
      ++n;
    }
  }

 private:
  int fd_;
  int port_ = 0;
};

/// A stored key goes only to the address, port and user it was stored for:
/// an edit that changes them without a new secret is refused before any
/// connection; one that keeps them reuses the key; removing the key of a
/// machine that then has no way in is refused and changes nothing.
TEST_F(MachineKeys, StoredKeyGoesOnlyToItsOwnLogin) {
  testsupport::PrivateSshd server;
  const std::string key = server.AuthorizeNewKey("ed25519");
  server.KeysOnly();
  const auto env = server.Env();
  ASSERT_EQ(save(body(env, {{"name", "keyed"}, {"privateKey", key}})), kSuccess);
  const auto id = console_.LastMachineId();
  const auto row = [&] {
    return scalar("SELECT CONCAT(name, ' ', ip, ' ', port, ' ', username, ' ', private_key) FROM t_machine WHERE id = " +
                  std::to_string(id));
  };
  const auto before = row();
  CountingListener listener;
  struct Edit {
    const char* name;
    boost::json::object change;
  } refused[] = {
      {"port", {{"port", listener.Port()}}},
      {"address and port", {{"ip", "localhost"}, {"port", listener.Port()}}},
      {"user name", {{"username", env.User + "x"}}},
      {"passphrase alone", {{"port", listener.Port()}, {"passphrase", "x"}}},
  };
  for (auto& r : refused) {
    SCOPED_TRACE(r.name);
    r.change["id"] = id;
    EXPECT_EQ(save(boost::json::serialize(r.change)),
              R"({"code":400,"msg":"修改地址、端口或用户名时需要重新输入密码","data":null})");
    EXPECT_EQ(listener.Offered(), 0);
    EXPECT_EQ(row(), before);
  }

  EXPECT_EQ(save(R"({"id":)" + std::to_string(id) + R"(,"name":"renamed"})"), kSuccess);
  EXPECT_EQ(scalar("SELECT name FROM t_machine WHERE id = " + std::to_string(id)), "renamed");
  EXPECT_EQ(console_.Top(id).at("code"), 200);

  const auto keyBefore = scalar("SELECT private_key FROM t_machine WHERE id = " + std::to_string(id));
  EXPECT_EQ(save(R"({"id":)" + std::to_string(id) + R"(,"removeKey":true})"),
            causeEnvelope("该机器无法连接", "authentication failed"));
  EXPECT_EQ(scalar("SELECT private_key FROM t_machine WHERE id = " + std::to_string(id)), keyBefore);
}

/// Each way a machine cannot be reached answers its own cause beside the
/// unchanged message: on save, and on status and files once saved.
TEST_F(MachineKeys, FailuresTellTheirCause) {
  const auto shared = testsupport::SshdFromEnv();
  testsupport::ClosedPort closed;
  auto refusedPort = shared;
  refusedPort.Port = closed.Port();
  auto unresolved = shared;
  unresolved.Host = "no-such-host.invalid";
  struct Row {
    const char* name;
    std::string body;
    const char* cause;
  } rows[] = {
      {"wrong password", body(shared, {{"password", shared.Password + "x"}}), "authentication failed"},
      {"closed port", body(refusedPort, {{"password", shared.Password}}), "connection refused"},
      {"unresolvable name", body(unresolved, {{"password", shared.Password}}), "name not resolved"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(save(r.body), causeEnvelope("该机器无法连接", r.cause));
  }

  // A server that accepts the connection but never answers: the 5-second
  // connect timeout.
  testsupport::PrivateSshd frozen;
  ASSERT_EQ(save(body(frozen.Env(), {{"name", "frozen"}, {"password", frozen.Env().Password}})), kSuccess);
  const auto frozenId = console_.LastMachineId();
  ASSERT_EQ(::kill(frozen.Pid(), SIGSTOP), 0);
  const auto top = boost::json::serialize(console_.Top(frozenId));
  const auto saved = save(body(frozen.Env(), {{"password", frozen.Env().Password}}));
  ::kill(frozen.Pid(), SIGCONT);
  EXPECT_EQ(top, causeEnvelope("获取客户端错误", "timed out"));
  EXPECT_EQ(saved, causeEnvelope("该机器无法连接", "timed out"));

  // A machine reinstalled: its new host key is refused, on every route that
  // needs the machine.
  testsupport::PrivateSshd reinstalled;
  ASSERT_EQ(save(body(reinstalled.Env(), {{"name", "reinstalled"}, {"password", reinstalled.Env().Password}})),
            kSuccess);
  const auto id = console_.LastMachineId();
  console_.Server().Schema().Run("INSERT INTO t_machine_file (name, machine_id, type, path) VALUES ('tmp', " +
                                  std::to_string(id) + ", 1, '/tmp')");
  const auto fileId = console_.Get("/api/machines/" + std::to_string(id) + "/files").at("data").at("list").at(0).at("id");
  reinstalled.Rekey();
  // The cached client's connection broke with the restart: the next request
  // dials and meets the new key.
  EXPECT_EQ(boost::json::serialize(console_.Top(id)), causeEnvelope("获取客户端错误", "host key changed"));
  EXPECT_EQ(boost::json::serialize(console_.Get("/api/machines/" + std::to_string(id) + "/files/" +
                                                boost::json::serialize(fileId) + "/read-dir?path=/tmp")),
            causeEnvelope("获取客户端错误", "host key changed"));
}

}  // namespace

namespace {

/// A machine's host key is shown as recorded and as presented; after a
/// reinstall the new key is accepted only by an operator holding the code,
/// for the fingerprint that operator saw, and then the machine is reached.
TEST(MachineHostKey, ANewKeyIsAcceptedOnlyWithTheCodeAndItsFingerprint) {
  testsupport::PrivateSshd server;
  testsupport::FilesConsole c("machine_hostkey", server.Env(), {}, {"machine:hostkey:reset"});
  const std::string machine = "/api/machines/" + std::to_string(c.MachineId());
  const auto fingerprints = [&] {
    const auto a = c.Call("GET", machine + "/hostkey");
    EXPECT_EQ(a.Code(), 200) << a.Body;
    return a.Data().as_object();
  };
  const auto reset = [&](const std::string& token, const std::string& fingerprint) {
    return c.Sys().Call("POST", machine + "/hostkey/reset", token,
                        boost::json::serialize(boost::json::object{{"fingerprint", fingerprint}}));
  };
  const auto first = fingerprints();
  const std::string recorded(first.at("recorded").as_string());
  EXPECT_EQ(recorded.rfind("SHA256:", 0), 0u) << recorded;
  EXPECT_EQ(first.at("presented"), first.at("recorded"));
  EXPECT_EQ(first.at("changed"), false);

  server.Rekey();
  const auto after = fingerprints();
  const std::string presented(after.at("presented").as_string());
  EXPECT_EQ(after.at("recorded"), first.at("recorded"));
  EXPECT_NE(presented, recorded);
  EXPECT_EQ(after.at("changed"), true);
  const auto refusedTop =
      boost::json::parse(R"({"code":400,"msg":"获取客户端错误","data":{"cause":"host key changed"}})");
  EXPECT_EQ(c.Call("GET", machine + "/top").Body, refusedTop);

  const std::string withoutCode = c.Sys().Token(4321, "nobody");
  EXPECT_NE(reset(withoutCode, presented).Code(), 200);
  EXPECT_EQ(reset(c.Token(), recorded).Msg(), "主机密钥与确认的不一致，请重新查看");
  EXPECT_EQ(reset(c.Token(), "").Msg(), "请先查看并确认新的主机密钥");
  EXPECT_EQ(c.Call("GET", machine + "/top").Body, refusedTop);
  EXPECT_EQ(fingerprints().at("recorded"), first.at("recorded"));

  EXPECT_EQ(reset(c.Token(), presented).Code(), 200);
  EXPECT_EQ(c.Call("GET", machine + "/top").Code(), 200);
  const auto accepted = fingerprints();
  EXPECT_EQ(accepted.at("recorded"), after.at("presented"));
  EXPECT_EQ(accepted.at("changed"), false);
  EXPECT_TRUE(c.Server().WaitForLog("接受机器新的主机密钥"));
}

}  // namespace

namespace {

/// A terminal that cannot reach its machine answers the one abort message,
/// then, asked for with detail=1, the cause as a second message.
TEST(MachineTerminalCause, TheCauseFollowsOnlyWhenAsked) {
  testsupport::ClosedPort closed;
  testsupport::FilesConsole c("machine_terminal_cause", testsupport::SshdFromEnv(), {}, {"machine:terminal"});
  c.Sys().Sql("INSERT INTO t_machine (name, ip, port, username, password) VALUES ('off', '127.0.0.1', " +
              std::to_string(closed.Port()) + ", 'u', 'p')");
  const auto off = c.Sys().Scalar("SELECT MAX(id) FROM {db}.t_machine");
  const std::string target = "/api/machines/" + off + "/terminal?token=" + c.Token();
  struct Row {
    const char* name;
    std::string query;
    std::vector<std::string> messages;
  } rows[] = {
      {"plain", "", {"获取客户端错误"}},
      {"detail=0", "&detail=0", {"获取客户端错误"}},
      {"detail=1", "&detail=1", {"获取客户端错误", "connection refused"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testsupport::WsClient ws(c.Server().Port(), target + r.query);
    std::vector<std::string> got;
    while (const auto m = ws.Next(std::chrono::seconds(15))) got.push_back(m->Text);
    EXPECT_EQ(got, r.messages);
    EXPECT_EQ(ws.WaitEnd(std::chrono::seconds(5)), testsupport::WsEndKind::TcpClosed);
  }
}

}  // namespace
