// Start-up with server.secret-key, the key that seals stored SSH passwords:
// refused when it cannot open the sealed rows, a clear warning without key
// and sealed rows, and then no machine can be saved.
#include "base/ctx/token.hpp"
#include "base/utils/secret_box.hpp"
#include "tests/support/console_server.hpp"
#include "tests/support/machine_console.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>

using namespace std::chrono_literals;
using testsupport::ServerProcess;
using testsupport::TempDir;
using testsupport::TestSchema;

namespace {

const std::string kKey = utils::NewKeyHex();

/// The console binary on the schema with the given secret-key line (none
/// when empty).
struct Console {
  Console(const TestSchema& schema, const std::string& secretKeyLine) : dir("kv-msk"), port(testsupport::FreePort()) {
    const auto& e = schema.Env();
    dir.Write("config.yml", "server:\n  port: " + std::to_string(port) + "\n  jwt-key: " + kJwt + "\n" + secretKeyLine +
                                "mysql:\n  host: " + e.Host + ":" + std::to_string(e.Port) + "\n  username: " + e.User +
                                "\n  password: " + e.Password + "\n  db-name: " + schema.Name() + "\n");
    proc.emplace(testsupport::ConsoleBinary(), std::vector<std::string>{"-e", "config.yml"}, dir.Path());
  }
  ~Console() { proc->Kill(); }
  testsupport::HttpResponse Post(const std::string& target, const std::string& body) {
    return testsupport::HttpCall(port, "POST", target, body, {{"Authorization", ctx::SignToken(kJwt, 1, "ops")}});
  }
  static constexpr const char* kJwt = "secret-key-test-jwt-0123456789";
  TempDir dir;
  unsigned short port;
  std::optional<ServerProcess> proc;
};

std::string keyLine(const std::string& key) { return "  secret-key: " + key + "\n"; }

/// With a sealed password in t_machine the console starts only with the key
/// that sealed it; otherwise it ends with status 2 and says why.
TEST(MachineSecretKey, SealedRowsNeedTheirKey) {
  TestSchema schema("msk_sealed");
  schema.Run("INSERT INTO t_machine (name, ip, port, username, password) VALUES ('a', '127.0.0.1', 22, 'u', '" +
             utils::Encrypt(kKey, "pw") + "')");
  struct Row {
    const char* name;
    std::string line;
    std::string error;  // empty: it starts
  } rows[] = {
      {"no key", "", "server.secret-key 未配置, 但 t_machine id 1 等机器的密码已加密保存, 无法连接这些机器, 拒绝启动"},
      {"another key", keyLine(utils::NewKeyHex()),
       "server.secret-key 打不开已加密保存的机器密码 (t_machine id 1), 密钥与保存时的不同, 拒绝启动"},
      {"malformed key", keyLine("abc"), "server.secret-key 无效 (secret key must be 64 hex digits), 拒绝启动"},
      {"the key", keyLine(kKey), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Console c(schema, r.line);
    if (r.error.empty()) {
      EXPECT_TRUE(c.proc->WaitForPort(c.port, 30s)) << c.proc->Stderr();
      continue;
    }
    EXPECT_EQ(c.proc->Wait(20s), 2);
    EXPECT_NE(c.proc->Stderr().find(r.error), std::string::npos) << c.proc->Stderr();
  }
}

/// Without a key and without sealed rows the console starts with a warning;
/// plain rows of earlier versions still log in, but no machine can be saved,
/// since its password would be stored in clear.
TEST(MachineSecretKey, NoKeyNoSealedRows) {
  const auto sshd = testsupport::SshdFromEnv();
  TestSchema schema("msk_none");
  {
    Console malformed(schema, keyLine(std::string(64, 'g')));
    EXPECT_EQ(malformed.proc->Wait(20s), 2);
  }
  schema.Run("INSERT INTO t_machine (name, ip, port, username, password) VALUES ('plain', '" + sshd.Host + "', " +
             std::to_string(sshd.Port) + ", '" + sshd.User + "', '" + sshd.Password + "')");
  Console c(schema, "");
  ASSERT_TRUE(c.proc->WaitForPort(c.port, 30s)) << c.proc->Stderr();
  EXPECT_TRUE(c.proc->WaitForStderr("server.secret-key 未配置: 机器无法保存", 10s));

  const auto top = testsupport::HttpCall(c.port, "GET", "/api/machines/1/top", "",
                                         {{"Authorization", ctx::SignToken(Console::kJwt, 1, "ops")}});
  EXPECT_EQ(testsupport::JsonOf(top).at("code"), 200) << top.Body;

  const auto save = c.Post("/api/machines", testsupport::MachineBody(sshd, "new", sshd.Password));
  EXPECT_EQ(save.Body, R"({"code":400,"msg":"保存机器信息失败","data":null})");
  EXPECT_TRUE(c.proc->WaitForStderr("保存机器信息失败: server.secret-key is not set", 10s));
  EXPECT_EQ(testsupport::QueryScalar(schema.Env(), "SELECT COUNT(*) FROM `" + schema.Name() + "`.t_machine"), "1");
  EXPECT_EQ(c.proc->Stderr().find(sshd.Password), std::string::npos);
}

}  // namespace
