// Start-up with the key that seals stored SSH passwords: server.secret-key,
// or without it the key file "secret_key" beside the configuration, made
// once. Refused when the key cannot open the sealed rows; a clear warning
// when no key is usable at all, and then no machine can be saved.
#include "base/ctx/token.hpp"
#include "base/utils/secret_box.hpp"
#include "tests/support/console_server.hpp"
#include "tests/support/machine_console.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

using namespace std::chrono_literals;
using testsupport::ServerProcess;
using testsupport::TempDir;
using testsupport::TestSchema;

namespace {

const std::string kKey = utils::NewKeyHex();

/// The console binary on the schema with the given secret-key line (none
/// when empty), run in dir (a new directory when none is given).
struct Console {
  Console(const TestSchema& schema, const std::string& secretKeyLine, std::shared_ptr<TempDir> in = nullptr)
      : dir(in ? std::move(in) : std::make_shared<TempDir>("kv-msk")) {
    const auto& e = schema.Env();
    dir->Write("config.yml", std::string("server:\n  port: 0\n  jwt-key: ") + kJwt + "\n" +
                                 secretKeyLine + "mysql:\n  host: " + e.Host + ":" + std::to_string(e.Port) +
                                 "\n  username: " + e.User + "\n  password: " + e.Password +
                                 "\n  db-name: " + schema.Name() + "\n");
    proc.emplace(testsupport::ConsoleBinary(), std::vector<std::string>{"-e", "config.yml"}, dir->Path());
  }
  ~Console() { proc->Kill(); }
  /// Waits until the console listens and takes its port.
  bool Listening() {
    const auto p = proc->WaitForListening(30s);
    if (p) port = *p;
    return p.has_value();
  }
  testsupport::HttpResponse Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return testsupport::HttpCall(port, method, target, body, {{"Authorization", ctx::SignToken(kJwt, 1, "ops")}});
  }
  std::string KeyFile() const { return dir->Path() + "/secret_key"; }
  static constexpr const char* kJwt = "secret-key-test-jwt-0123456789";
  std::shared_ptr<TempDir> dir;
  unsigned short port = 0;
  std::optional<ServerProcess> proc;
};

std::string keyLine(const std::string& key) { return "  secret-key: " + key + "\n"; }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// With a sealed password in t_machine the console starts only with the key
/// that sealed it, from the setting or from the key file; otherwise it ends
/// with status 2 and says why.
TEST(MachineSecretKey, SealedRowsNeedTheirKey) {
  TestSchema schema("msk_sealed");
  schema.Run("INSERT INTO t_machine (name, ip, port, username, password) VALUES ('a', '127.0.0.1', 22, 'u', '" +
             utils::Encrypt(kKey, "pw") + "')");
  struct Row {
    const char* name;
    std::string line;
    std::optional<std::string> keyFile;  // written before the start
    std::string error;                   // empty: it starts
  } rows[] = {
      {"new key file", "", std::nullopt, "/secret_key 打不开已加密保存的机器密码 (t_machine id 1), 密钥与保存时的不同, 拒绝启动"},
      {"another key", keyLine(utils::NewKeyHex()), std::nullopt,
       "server.secret-key 打不开已加密保存的机器密码 (t_machine id 1), 密钥与保存时的不同, 拒绝启动"},
      {"malformed key", keyLine("abc"), std::nullopt,
       "server.secret-key 无效 (secret key must be 64 hex digits), 拒绝启动"},
      {"malformed key file", "", "abc\n", "/secret_key 无效 (secret key must be 64 hex digits), 拒绝启动"},
      {"key file unusable", "", std::nullopt, "server.secret-key 未配置, 也没有可用的密钥文件, 但 t_machine id 1"},
      {"the key", keyLine(kKey), std::nullopt, ""},
      {"the key in the key file", "", kKey + "\n", ""},
      {"the setting wins over the key file", keyLine(kKey), utils::NewKeyHex(), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto dir = std::make_shared<TempDir>("kv-msk");
    if (r.keyFile) dir->Write("secret_key", *r.keyFile);
    if (std::string(r.name) == "key file unusable") std::filesystem::create_directory(dir->Path() + "/secret_key");
    Console c(schema, r.line, dir);
    if (r.error.empty()) {
      EXPECT_TRUE(c.Listening()) << c.proc->Stderr();
      continue;
    }
    EXPECT_EQ(c.proc->Wait(20s), 3) << "a status the service is not restarted on";
    EXPECT_NE(c.proc->Stderr().find(r.error), std::string::npos) << c.proc->Stderr();
    EXPECT_NE(c.proc->Stderr().find("start-up refused (exit status 3, not restarted)"), std::string::npos);
  }
}

/// A configuration without server.secret-key saves machines: the key file is
/// made once (mode 0600, 64 hex digits, its creation logged), the stored
/// password is sealed, and a restart with the same configuration reads the
/// same file and still connects.
TEST(MachineSecretKey, KeyFileBesideTheConfiguration) {
  const auto sshd = testsupport::SshdFromEnv();
  TestSchema schema("msk_file");
  auto dir = std::make_shared<TempDir>("kv-msk");
  std::string key;
  {
    Console c(schema, "", dir);
    ASSERT_TRUE(c.Listening()) << c.proc->Stderr();
    EXPECT_TRUE(c.proc->WaitForStderr("server.secret-key 未配置, 已生成密钥文件 " + c.KeyFile(), 10s))
        << c.proc->Stderr();
    struct stat st {};
    ASSERT_EQ(stat(c.KeyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    key = readFile(c.KeyFile());
    ASSERT_EQ(key.size(), 65u) << key;
    EXPECT_EQ(key.find_first_not_of("0123456789abcdefABCDEF"), 64u);

    const auto save = c.Call("POST", "/api/machines", testsupport::MachineBody(sshd, "m", sshd.Password));
    EXPECT_EQ(testsupport::JsonOf(save).at("code"), 200) << save.Body;
    const auto stored =
        testsupport::QueryScalar(schema.Env(), "SELECT password FROM `" + schema.Name() + "`.t_machine");
    EXPECT_TRUE(utils::IsEncrypted(stored)) << stored;
    EXPECT_EQ(utils::Decrypt(key.substr(0, 64), stored), sshd.Password);
    EXPECT_EQ(c.proc->Stderr().find(sshd.Password), std::string::npos);
  }
  Console again(schema, "", dir);
  ASSERT_TRUE(again.Listening()) << again.proc->Stderr();
  const auto top = again.Call("GET", "/api/machines/1/top");
  EXPECT_EQ(testsupport::JsonOf(top).at("code"), 200) << top.Body;
  EXPECT_EQ(readFile(again.KeyFile()), key);
  EXPECT_EQ(again.proc->Stderr().find("已生成密钥文件"), std::string::npos) << again.proc->Stderr();
  // No temporary file of the key's creation is left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(dir->Path())) {
    EXPECT_NE(entry.path().filename().string().rfind("secret_key.", 0), 0u) << entry.path();
  }
}

/// Without a usable key (the key file's place is taken by a directory) and
/// without sealed rows the console starts with a warning; plain rows of
/// earlier versions still log in, but no machine can be saved, since its
/// password would be stored in clear.
TEST(MachineSecretKey, NoUsableKeyNoSealedRows) {
  const auto sshd = testsupport::SshdFromEnv();
  TestSchema schema("msk_none");
  schema.Run("INSERT INTO t_machine (name, ip, port, username, password) VALUES ('plain', '" + sshd.Host + "', " +
             std::to_string(sshd.Port) + ", '" + sshd.User + "', '" + sshd.Password + "')");
  auto dir = std::make_shared<TempDir>("kv-msk");
  std::filesystem::create_directory(dir->Path() + "/secret_key");
  Console c(schema, "", dir);
  ASSERT_TRUE(c.Listening()) << c.proc->Stderr();
  EXPECT_TRUE(c.proc->WaitForStderr("server.secret-key 未配置, 密钥文件不可用: ", 10s)) << c.proc->Stderr();
  EXPECT_TRUE(c.proc->WaitForStderr("server.secret-key 未配置, 也没有可用的密钥文件: 机器无法保存", 10s));

  const auto top = c.Call("GET", "/api/machines/1/top");
  EXPECT_EQ(testsupport::JsonOf(top).at("code"), 200) << top.Body;

  const auto save = c.Call("POST", "/api/machines", testsupport::MachineBody(sshd, "new", sshd.Password));
  EXPECT_EQ(save.Body, R"({"code":400,"msg":"保存机器信息失败","data":null})");
  EXPECT_TRUE(c.proc->WaitForStderr("保存机器信息失败: server.secret-key is not set", 10s));
  EXPECT_EQ(testsupport::QueryScalar(schema.Env(), "SELECT COUNT(*) FROM `" + schema.Name() + "`.t_machine"), "1");
  EXPECT_EQ(c.proc->Stderr().find(sshd.Password), std::string::npos);
}

}  // namespace
