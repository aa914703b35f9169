// Start-up of the real binary: command line, configuration errors and the
// exit statuses, without a database.
#include "tests/support/server_process.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace std::chrono_literals;
using testsupport::ServerProcess;
using testsupport::TempDir;

namespace {

// What one finished run of the binary left behind. A status of -1 stands for a process that had
// not ended in time, so it matches neither the 0 nor the 2 the tests expect.
struct Run {
  int status;
  std::string out, err;
};

// Runs the binary to its end with dir handed over as the place to run in, and collects its exit
// status and both output streams. The tests rely on a run that ends by itself: each configuration
// they use must stop start-up, or the wait runs out.
Run Start(const TempDir& dir, std::vector<std::string> args) {
  ServerProcess p(testsupport::ConsoleBinary(), std::move(args), dir.Path());
  const auto status = p.Wait(20s);
  // EXPECT rather than ASSERT, because the fatal gtest macros return without a value and cannot be
  // used in a function that returns a Run. The -1 below then carries the failure on to the
  // caller's status check.
  EXPECT_TRUE(status.has_value()) << "the process did not end";
  return Run{status.value_or(-1), p.Stdout(), p.Stderr()};
}

// Matches a timestamp with milliseconds, such as "2024-01-02 03:04:05.678 [". It ends with the
// opening bracket of the level, so a pattern appended to it has to go on with the level name and
// its closing bracket.
const char* kLogLine = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[)";

TEST(Startup, MissingDefaultConfigNamesTheAbsolutePath) {
  TempDir dir("kv-start");
  const auto r = Start(dir, {});
  EXPECT_EQ(r.status, 2);
  // No -e is given, so the path expected here is config.yml in the run's directory, written out in
  // full.
  const auto path = dir.Path() + "/config.yml";
  EXPECT_NE(r.err.find("读取配置文件[" + path + "]失败: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

TEST(Startup, RelativeOptionIsMadeAbsoluteAgainstTheWorkingDirectory) {
  TempDir dir("kv-start");
  // Neither conf nor other.yml is created. The message must show the path with "conf/.." already
  // folded away, not the text as typed.
  const auto r = Start(dir, {"-e", "conf/../other.yml"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("读取配置文件[" + dir.Path() + "/other.yml]失败"), std::string::npos) << r.err;
}

TEST(Startup, HelpAndUnknownOptions) {
  TempDir dir("kv-start");
  // Help that was asked for goes to standard output with status 0, while an unknown option is
  // reported on standard error with status 2.
  const auto help = Start(dir, {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("配置文件路径，默认为可执行文件目录"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("./config.yml"), std::string::npos) << help.out;
  const auto unknown = Start(dir, {"-x"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("-e"), std::string::npos) << unknown.err;
}

/// The command line in the classic flag style: which file each form names,
/// and the forms that end the process at once.
TEST(Startup, CommandLineFormsNameTheConfigurationFile) {
  // DIR in expect stands for the temporary directory, which differs for each row and is filled in
  // by the loop below.
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* expect;  // in standard error (or standard output for help)
  } rows[] = {
      {"-e=path", {"-e=c.yml"}, 2, "读取配置文件[DIR/c.yml]失败"},
      {"--e path", {"--e", "c.yml"}, 2, "读取配置文件[DIR/c.yml]失败"},
      {"--e=path", {"--e=c.yml"}, 2, "读取配置文件[DIR/c.yml]失败"},
      {"-e path", {"-e", "c.yml"}, 2, "读取配置文件[DIR/c.yml]失败"},
      {"value with =", {"-e=a=b.yml"}, 2, "读取配置文件[DIR/a=b.yml]失败"},
      {"value that looks like an option", {"-e", "-h"}, 2, "读取配置文件[DIR/-h]失败"},
      {"the last -e wins", {"-e", "a.yml", "-e", "b.yml"}, 2, "读取配置文件[DIR/b.yml]失败"},
      {"arguments after the options are ignored", {"-e", "c.yml", "extra", "-x"}, 2, "读取配置文件[DIR/c.yml]失败"},
      {"-- ends the options", {"-e", "c.yml", "--", "-x"}, 2, "读取配置文件[DIR/c.yml]失败"},
      {"options after an argument are ignored", {"extra", "-e", "c.yml"}, 2, "读取配置文件[DIR/config.yml]失败"},
      {"a lone dash is an argument", {"-", "-e", "c.yml"}, 2, "读取配置文件[DIR/config.yml]失败"},
      {"-e without its value", {"-e"}, 2, "flag needs an argument: -e"},
      {"empty value names the directory", {"-e="}, 2, "读取配置文件[DIR]失败: read DIR: Is a directory"},
      {"a directory", {"-e", "."}, 2, "读取配置文件[DIR/]失败: read DIR/: Is a directory"},
      {"unknown option", {"-x", "-e", "c.yml"}, 2, "flag provided but not defined: -x"},
      {"unknown long option", {"--verbose"}, 2, "flag provided but not defined: -verbose"},
      {"three dashes", {"---e", "c.yml"}, 2, "bad flag syntax: ---e"},
      {"empty name", {"-=c.yml"}, 2, "bad flag syntax: -=c.yml"},
      {"-h", {"-h"}, 0, "配置文件路径，默认为可执行文件目录 (default \"./config.yml\")"},
      {"-help", {"-help"}, 0, "配置文件路径，默认为可执行文件目录"},
      {"--help after -e", {"-e", "c.yml", "--help"}, 0, "配置文件路径，默认为可执行文件目录"},
      {"--version", {"--version"}, 0, "korvane " KORVANE_VERSION "\n"},
      {"-version", {"-version"}, 0, "korvane " KORVANE_VERSION "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The directory stays empty, so even an accepted command line ends with status 2: the read
    // error then names the file that was chosen, and that name is what the row checks.
    TempDir dir("kv-start");
    const auto r = Start(dir, row.args);
    EXPECT_EQ(r.status, row.status);
    std::string expect = row.expect;
    // Replaces each DIR, since a row can hold two, as in "[DIR]失败: read DIR: Is a directory". The
    // search restarts at the front every time, so the path put in must not contain DIR itself.
    for (auto p = expect.find("DIR"); p != std::string::npos; p = expect.find("DIR")) expect.replace(p, 3, dir.Path());
    const auto& text = row.status == 0 ? r.out : r.err;
    EXPECT_NE(text.find(expect), std::string::npos) << text;
    // A bad command line shows the usage too.
    if (row.status == 2 && expect.find("读取配置文件") == std::string::npos)
      EXPECT_NE(r.err.find("Usage of "), std::string::npos) << r.err;
  }
}

/// A value that YAML reads as a text is no number or boolean, and a port
/// must fit 0-65535; each such file fails the load. Plain values of the right
/// type load (start-up then stops at the empty jwt-key).
TEST(Startup, ConfigurationValuesMustHaveTheirTypes) {
  struct Row {
    const char* name;
    const char* yaml;
    const char* expect;  // a regular expression over standard error
  } rows[] = {
      {"quoted port", "server:\n  port: \"1\"\n", R"(无法解析 \[.*/c\.yml\] -- .*line 2.*port: cannot read the text "1" as int)"},
      {"single-quoted port", "server:\n  port: '1'\n", R"(无法解析 .*port: cannot read the text "1" as int)"},
      {"tagged text port", "server:\n  port: !!str 1\n", R"(无法解析 .*port: cannot read the text "1" as int)"},
      {"quoted cors", "server:\n  cors: \"yes\"\n", R"(无法解析 .*line 2.*cors: cannot read the text "yes" as bool)"},
      {"quoted redis port", "server:\n  jwt-key: k\nredis:\n  port: \"6379\"\n",
       R"(无法解析 .*line 4.*port: cannot read the text "6379" as int)"},
      {"quoted log-mode", "mysql:\n  log-mode: \"true\"\n", R"(无法解析 .*log-mode: cannot read the text "true" as bool)"},
      {"quoted pool size", "mysql:\n  max-open-conns: \"4\"\n", R"(无法解析 .*max-open-conns: cannot read the text "4" as int)"},
      {"port above the range", "server:\n  port: 70000\n", R"(无法解析 .*line 2.*port 70000 is outside the range 0-65535)"},
      {"negative port", "server:\n  port: -1\n", R"(无法解析 .*port -1 is outside the range 0-65535)"},
      {"port beyond 64 bits", "server:\n  port: 99999999999999999999\n", R"(无法解析 .*line 2)"},
      {"plain values load", "server:\n  port: 65535\n  cors: yes\n  jwt-key: \"\"\nredis:\n  port: 6379\nmysql:\n  log-mode: on\n",
       R"(\[ERROR\] .* : server\.jwt-key 未配置)"},
      {"quoted texts stay texts", "app:\n  name: \"1\"\nserver:\n  model: \"release\"\n  jwt-key: \"\"\n",
       R"(\[ERROR\] .* : server\.jwt-key 未配置)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir("kv-start");
    dir.Write("c.yml", row.yaml);
    const auto r = Start(dir, {"-e", "c.yml"});
    // The rows that load also end with 2, because of their empty jwt-key, so only the text tells a
    // rejected value from an accepted one.
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(std::regex_search(r.err, std::regex(row.expect))) << r.err;
  }
}

/// Each broken configuration stops start-up with status 2 and says why.
TEST(Startup, BrokenConfigurationsExitWithStatusTwo) {
  // The rows reach further into start-up one after another, and each must satisfy the checks
  // before its own: the two database rows set a jwt-key, or they would stop at that message
  // instead. Source line numbers are matched as \d+, so moving code does not break a row.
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
    // A search, not a full match: other log lines may stand around the expected one.
    EXPECT_TRUE(std::regex_search(r.err, std::regex(row.expect))) << r.err;
  }
}

/// An unreachable database: the info line names the host, then the panic
/// line carries the connector's text; nothing listens.
TEST(Startup, UnreachableDatabaseLogsBothLines) {
  TempDir dir("kv-start");
  // Lives until the end of the test, so it outlasts the run that tries to connect to its port.
  const testsupport::ClosedPort db;
  // Both jwt-key and db-name have to be filled in, otherwise start-up stops at a configuration
  // error before it tries to connect.
  dir.Write("c.yml", "server:\n  jwt-key: k\nmysql:\n  host: 127.0.0.1:" + std::to_string(db.Port()) +
                         "\n  db-name: none\n  username: u\n  password: p\n");
  const auto r = Start(dir, {"-e", "c.yml"});
  EXPECT_EQ(r.status, 2);
  // The pattern goes on from the bracket that kLogLine leaves open, and the final \n requires the
  // line to end right after the host.
  EXPECT_TRUE(std::regex_search(r.err, std::regex(std::string(kLogLine) + R"(INFO\] \[base/starter/[a-z_]+\.cpp:\d+\] : 连接mysql \[127\.0\.0\.1:\d+\]\n)")))
      << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[PANIC\] .* : 连接mysql失败! \[.+\])"))) << r.err;
  // No line may consist of the configured password "p" alone. The line breaks are needed because a
  // bare "p" also occurs in ordinary log text such as ".cpp".
  EXPECT_EQ(r.err.find("\np\n"), std::string::npos);
}

}  // namespace
