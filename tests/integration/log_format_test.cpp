// The log section: log.format json writes every line of both loggers as one
// JSON object, request lines with members a log shipper indexes; a level or
// format the console does not know stops start-up.
#include "tests/support/sys_console.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

using namespace testsupport;

namespace {

// Starts the console with a log section and reads what it writes to stderr. The first test logs an
// operator out, waits for that request's line and then parses the whole output, each line on its
// own, keeping the logout line for closer checks. The second starts the bare binary with an
// unknown level or format and expects it to exit.
TEST(LogFormat, JsonLines) {
  ConsoleOptions o;
  o.ExtraYaml = "log:\n  level: info\n  format: json\n";
  SysConsole c("log_json", o);
  c.Reset();
  const auto token = c.Operator({});
  ASSERT_EQ(c.Call("POST", "/api/sys/accounts/logout", token).Code(), 200);
  // The wait comes before stderr is read, or the logout line might still be missing from it.
  ASSERT_TRUE(c.Server().WaitForLog(R"("msg":"退出登录)"));

  std::istringstream lines(c.Server().Process().Stderr());
  int objects = 0;
  bool listening = false;
  boost::json::object request;
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    boost::json::object v;
    // Fails both for text that is not JSON and for JSON that is not an object.
    ASSERT_NO_THROW(v = boost::json::parse(line).as_object());
    ++objects;
    EXPECT_TRUE(std::regex_match(std::string(v.at("time").as_string()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")));
    EXPECT_NE(std::string(v.at("level").as_string()), "debug") << "log.level info drops debug lines";
    const std::string msg(v.at("msg").as_string());
    listening = listening || msg.find("Listening and serving HTTP on :") != std::string::npos;
    if (msg.starts_with("退出登录")) request = v;
  }
  EXPECT_GE(objects, 2);
  EXPECT_TRUE(listening);
  // Stops here if no logout line was found, since at() on an empty object throws.
  ASSERT_FALSE(request.empty());
  EXPECT_EQ(request.at("level").as_string(), "info");
  EXPECT_TRUE(std::regex_match(std::string(request.at("caller").as_string()), std::regex(R"(base/ctx/\w+\.cpp:\d+)")));
  // The id is a JSON string, not a number, as is duration_ms below; as_string throws on a number.
  EXPECT_EQ(request.at("uid").as_string(), "9000");
  EXPECT_EQ(request.at("user").as_string(), "operator");
  EXPECT_EQ(request.at("method").as_string(), "POST");
  EXPECT_EQ(request.at("route").as_string(), "/api/sys/accounts/logout");
  EXPECT_EQ(request.at("client").as_string(), "127.0.0.1");
  EXPECT_TRUE(std::regex_match(std::string(request.at("duration_ms").as_string()), std::regex(R"(\d+)")));
}

TEST(LogFormat, UnknownSettingsStopStartUp) {
  for (const char* section : {"log:\n  level: verbose\n", "log:\n  format: logfmt\n"}) {
    SCOPED_TRACE(section);
    TempDir dir("kv-log-bad");
    dir.Write("config.yml", std::string("server:\n  port: 0\n  jwt-key: k\nmysql:\n  db-name: x\n") + section);
    ServerProcess p(ConsoleBinary(), {"-e", "config.yml"}, dir.Path());
    EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 2);
    // Index 7 is the first letter of the key, after "log:", the line break and two spaces: l for
    // level, f for format.
    EXPECT_NE(p.Stderr().find(section[7] == 'l' ? "log.level" : "log.format"), std::string::npos) << p.Stderr();
  }
}

}  // namespace
