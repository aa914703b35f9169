// Start-up of the real binary: command line, configuration errors and the
// exit statuses, without a database.
#include "tests/support/server_process.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace std::chrono_literals;
using testsupport::ServerProcess;
using testsupport::TempDir;

namespace {

struct Run {
  int status;
  std::string out, err;
};

Run Start(const TempDir& dir, std::vector<std::string> args) {
  ServerProcess p(testsupport::ConsoleBinary(), std::move(args), dir.Path());
  const auto status = p.Wait(20s);
  EXPECT_TRUE(status.has_value()) << "the process did not end";
  return Run{status.value_or(-1), p.Stdout(), p.Stderr()};
}

const char* kLogLine = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[)";

TEST(Startup, MissingDefaultConfigNamesTheAbsolutePath) {
  TempDir dir("kv-start");
  const auto r = Start(dir, {});
  EXPECT_EQ(r.status, 2);
  const auto path = dir.Path() + "/config.yml";
  EXPECT_NE(r.err.find("读取配置文件[" + path + "]失败: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

TEST(Startup, RelativeOptionIsMadeAbsoluteAgainstTheWorkingDirectory) {
  TempDir dir("kv-start");
  const auto r = Start(dir, {"-e", "conf/../other.yml"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("读取配置文件[" + dir.Path() + "/other.yml]失败"), std::string::npos) << r.err;
}

TEST(Startup, HelpAndUnknownOptions) {
  TempDir dir("kv-start");
  const auto help = Start(dir, {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("配置文件路径，默认为可执行文件目录"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("./config.yml"), std::string::npos) << help.out;
  const auto unknown = Start(dir, {"-x"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("-e"), std::string::npos) << unknown.err;
}

/// Each broken configuration stops start-up with status 2 and says why.
TEST(Startup, BrokenConfigurationsExitWithStatusTwo) {
  struct Row {
    const char* name;
    const char* yaml;
    const char* expect;  // a regular expression over standard error
  } rows[] = {
      {"yaml syntax", "server: [port: 1\n", R"(读取配置文件\[.*/c\.yml\]失败: 无法解析 \[.*/c\.yml\] -- )"},
      {"wrong type", "server:\n  port: abc\n", R"(无法解析 \[.*/c\.yml\] -- .*line 2)"},
      {"no server section", "app:\n  name: x\n", R"(\[ERROR\] \[server/initialize/app\.cpp:\d+\] : 配置文件缺少 server 配置)"},
      {"empty jwt key", "server:\n  port: 1\n  jwt-key: \"\"\n", R"(\[ERROR\] .* : server\.jwt-key 未配置)"},
      {"no mysql section", "server:\n  jwt-key: k\n",
       R"(\[PANIC\] \[base/starter/[a-z_]+\.cpp:\d+\] : 未找到数据库配置信息)"},
      {"empty db name", "server:\n  jwt-key: k\nmysql:\n  host: 127.0.0.1:1\n",
       R"(\[PANIC\] .* : 未找到数据库配置信息)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir("kv-start");
    dir.Write("c.yml", row.yaml);
    const auto r = Start(dir, {"-e", "c.yml"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(std::regex_search(r.err, std::regex(row.expect))) << r.err;
  }
}

/// An unreachable database: the info line names the host, then the panic
/// line carries the connector's text; nothing listens.
TEST(Startup, UnreachableDatabaseLogsBothLines) {
  TempDir dir("kv-start");
  const auto dbPort = testsupport::FreePort();
  dir.Write("c.yml", "server:\n  jwt-key: k\nmysql:\n  host: 127.0.0.1:" + std::to_string(dbPort) +
                         "\n  db-name: none\n  username: u\n  password: p\n");
  const auto r = Start(dir, {"-e", "c.yml"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(std::regex_search(r.err, std::regex(std::string(kLogLine) + R"(INFO\] \[base/starter/[a-z_]+\.cpp:\d+\] : 连接mysql \[127\.0\.0\.1:\d+\]\n)")))
      << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[PANIC\] .* : 连接mysql失败! \[.+\])"))) << r.err;
  EXPECT_EQ(r.err.find("\np\n"), std::string::npos);
}

}  // namespace
