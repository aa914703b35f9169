// The operation log stored as data beside its lines: rows for successes,
// business failures and refusals with the client address and the duration,
// the filtered list route, a full queue that drops instead of slowing
// requests, X-Forwarded-For read only from trusted proxies, and retention.
#include "tests/support/mysql_env.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/sys_console.hpp"
#include "tests/support/wait_for.hpp"

#include <gtest/gtest.h>

#include "base/utils/json.hpp"

#include <regex>
#include <thread>

using testsupport::SysConsole;
using testsupport::WaitFor;

namespace {

constexpr const char* kLoginRoute = "/api/sys/accounts/login";

/// The console without test routes, with more server settings.
testsupport::ConsoleOptions Opts(std::string serverYaml) {
  testsupport::ConsoleOptions o;
  o.TestRoutes = false;
  o.ExtraServerYaml = std::move(serverYaml);
  return o;
}

std::string Body(const std::string& user, const std::string& password) {
  return boost::json::serialize(boost::json::object{{"username", user}, {"password", password}});
}

class OpLog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    c_ = new SysConsole("oplog", Opts("  login-delay-base-ms: 0\n"));
  }
  static void TearDownTestSuite() {
    delete c_;
    c_ = nullptr;
  }
  void SetUp() override {
    c_->Reset();
    c_->Sql("DELETE FROM t_op_log");
  }
  static std::string Rows(const std::string& where) {
    return c_->Scalar("SELECT COUNT(*) FROM {db}.t_op_log WHERE " + where);
  }
  /// Waits until `n` rows match.
  static bool WaitRows(const std::string& where, int n) {
    return WaitFor([&] { return Rows(where) == std::to_string(n); }, std::chrono::seconds(20));
  }
  static SysConsole* c_;
};
SysConsole* OpLog::c_ = nullptr;

/// One row per logged request, as its log line describes it, with the
/// client's address and a duration; routes without a description leave none.
TEST_F(OpLog, RowsOfSuccessFailureAndRefusal) {
  const auto token = c_->Operator({"log:list", "role:save"});
  ASSERT_TRUE(WaitRows("description = '用户登录'", 1));
  EXPECT_EQ(c_->Call("POST", "/api/sys/roles", token, R"({"name":"ops","status":1,"remark":"r"})").Code(), 200);
  EXPECT_EQ(c_->Call("POST", kLoginRoute, "", Body("nobody", "wrong-password")).Msg(), "用户名或密码错误");
  const auto plain = c_->Token(77, "plain");
  EXPECT_EQ(c_->Call("GET", "/api/sys/logs", plain).Code(), 501);
  EXPECT_EQ(c_->Call("GET", "/api/sys/accounts", token).Code(), 200);  // not logged
  ASSERT_TRUE(WaitRows("1", 4));

  const auto row = [](const std::string& description) {
    return c_->Scalar("SELECT CONCAT_WS('|', account_id, account_name, client_addr, method, route, params, result_code, "
                      "result_msg, duration_ms >= 0, create_time > NOW() - INTERVAL 10 MINUTE) FROM {db}.t_op_log "
                      "WHERE description = '" + description + "' ORDER BY id DESC LIMIT 1");
  };
  EXPECT_EQ(row("保存角色"), "9000|operator|127.0.0.1|POST|/api/sys/roles||200|success|1|1");
  EXPECT_EQ(row("用户登录"), "0||127.0.0.1|POST|/api/sys/accounts/login|\"nobody\"|400|用户名或密码错误|1|1");
  EXPECT_EQ(row("查看操作日志"), "0||127.0.0.1|GET|/api/sys/logs||501|token error|1|1");
  // The password of a sign-in is never stored.
  EXPECT_EQ(Rows("params LIKE '%wrong-password%' OR params LIKE '%operator-pw%'"), "0");
  // The text lines stay as they were.
  EXPECT_TRUE(c_->Server().WaitForLog("保存角色 ->"));
}

/// The list route: newest first, filtered by account, text, result and time,
/// paged; refused without the code; malformed filters answered.
TEST_F(OpLog, ListFilters) {
  const auto token = c_->Operator({"log:list"});
  c_->AddAccount(5, "alice", "alice-password");
  for (int i = 0; i < 3; ++i) c_->Call("POST", kLoginRoute, "", Body("alice", "alice-password"));
  c_->Call("POST", kLoginRoute, "", Body("alice", "bad-password"));
  ASSERT_TRUE(WaitRows("1", 5));  // the operator's sign-in and four of alice
  c_->Sql("INSERT INTO t_op_log (create_time, account_id, account_name, client_addr, method, route, description, "
          "params, result_code, result_msg, duration_ms) VALUES ('2020-01-02 03:04:05', 5, 'alice', '10.0.0.1', "
          "'PUT', '/api/x/50%_off', '旧操作', '', 200, 'success', 3)");
  // Every look at the list is logged too: the counts are of the rows before.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto before = utils::FormatTime(std::chrono::system_clock::now());
  if (const auto plus = before.find('+'); plus != std::string::npos) before.replace(plus, 1, "%2B");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto total = [&](const std::string& query) {
    const auto bounded = query.find("endTime") == std::string::npos ? query + "&endTime=" + before : query;
    const auto res = c_->Call("GET", "/api/sys/logs?" + bounded, token);
    EXPECT_EQ(res.Code(), 200) << res.Body;
    return res.Code() == 200 ? res.Data().at("total").as_int64() : -1;
  };
  struct Row {
    const char* query;
    std::int64_t total;
  } rows[] = {
      {"", 6},
      {"account=alice", 1},
      {"account=ALICE", 1},
      {"account=operator", 0},  // the sign-in has no account yet
      {"text=login", 5},
      {"text=" "%E6%97%A7", 1},  // 旧, part of a description
      {"text=50%25_", 1},        // % and _ taken literally
      {"text=0%25", 1},
      {"text=5%25", 0},
      {"text=%25", 1},
      {"result=failed", 1},
      {"result=ok", 5},
      {"startTime=2021-01-01T00:00:00Z", 5},
      {"account=alice&result=failed", 0},
      {"endTime=2021-01-01T00:00:00Z", 1},
      {"startTime=2020-01-01T00:00:00Z&endTime=2021-01-01T00:00:00Z&account=alice", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    EXPECT_EQ(total(r.query), r.total);
  }
  const auto page = c_->Call("GET", "/api/sys/logs?pageNum=2&pageSize=2", token).Data();
  ASSERT_EQ(page.at("list").as_array().size(), 2u);
  const auto first = c_->Call("GET", "/api/sys/logs?pageSize=1", token).Data().at("list").at(0);
  EXPECT_EQ(first.at("description"), "查看操作日志");  // the newest: an earlier look at the log
  EXPECT_TRUE(first.as_object().contains("clientAddr"));
  EXPECT_TRUE(first.as_object().contains("durationMs"));

  EXPECT_EQ(c_->Call("GET", "/api/sys/logs", c_->Token(9, "x")).Code(), 501);
  EXPECT_EQ(c_->Call("GET", "/api/sys/logs", "").Code(), 501);
  EXPECT_EQ(c_->Call("GET", "/api/sys/logs?result=maybe", token).Msg(), "result只能是ok或failed");
  EXPECT_EQ(c_->Call("GET", "/api/sys/logs?startTime=yesterday", token).Msg(), "startTime格式错误");
  EXPECT_EQ(c_->Call("GET", "/api/sys/logs?pageSize=abc", token).Msg(), "query param not int");
  EXPECT_EQ(c_->Call("GET", "/api/sys/logs?pageSize=100000&endTime=" + before, token).Data().at("list").as_array().size(),
            6u);
}

/// While the database cannot take the rows, requests are answered as ever;
/// what does not fit the queue is dropped and counted in the program log.
TEST(OpLogQueue, FullQueueDropsAndCountsWithoutSlowingRequests) {
  SysConsole c("oplogq", Opts("  login-delay-base-ms: 0\n  oplog-queue-size: 3\n"));
  testsupport::ServerGate gate(c.Server().Schema().Env());
  c.Sql("CREATE TRIGGER kt_oplog_gate BEFORE INSERT ON t_op_log FOR EACH ROW SET @g = (" + gate.BlockingSql() + ")");
  constexpr int kCalls = 40;
  const auto signIn = [&](int i) {
    return c.Call("POST", kLoginRoute, "", Body("nobody", "pw-" + std::to_string(i))).Msg();
  };
  // The first entry alone waits at the gate before the others come (else the
  // writer's first statement could carry several of them).
  ASSERT_EQ(signIn(0), "用户名或密码错误");
  ASSERT_TRUE(WaitFor(
      [&] {
        return c.Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '{db}' AND STATE = 'User lock'") ==
               "1";
      },
      std::chrono::seconds(20)));
  for (int i = 1; i < kCalls; ++i) ASSERT_EQ(signIn(i), "用户名或密码错误");
  // Every answer came while the first insert still waits for the gate.
  EXPECT_EQ(c.Scalar("SELECT COUNT(*) FROM {db}.t_op_log"), "0");
  gate.Open();
  ASSERT_TRUE(c.Server().WaitForLog("条操作日志未写入数据库"));
  const std::regex dropped("操作日志队列已满, (\\d+) 条操作日志未写入数据库");
  std::smatch m;
  const auto err = c.Server().Process().Stderr();
  ASSERT_TRUE(std::regex_search(err, m, dropped)) << err;
  const int lost = std::stoi(m[1]);
  EXPECT_GT(lost, 0);
  EXPECT_TRUE(WaitFor([&] { return c.Scalar("SELECT COUNT(*) FROM {db}.t_op_log") == std::to_string(kCalls - lost); },
                      std::chrono::seconds(20)));
  EXPECT_LE(kCalls - lost, 4);  // the one waiting at the gate and the three queued
  c.Sql("DROP TRIGGER kt_oplog_gate");
}

/// X-Forwarded-For names the client only when the peer is a trusted proxy, in
/// the stored entry and in the failed sign-in's log line.
TEST(OpLogAddress, ForwardedForOnlyFromTrustedProxies) {
  struct Row {
    const char* name;
    const char* proxies;
    const char* forwarded;
    const char* stored;
  } rows[] = {
      {"untrusted", "", "203.0.113.7", "127.0.0.1"},
      {"trusted", "  trusted-proxies: [127.0.0.1]\n", "198.51.100.2, 203.0.113.7", "203.0.113.7"},
      {"trusted network", "  trusted-proxies: [\"127.0.0.0/8\", \"10.0.0.0/8\"]\n", "203.0.113.8, 10.9.9.9",
       "203.0.113.8"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SysConsole c("oplogxff", Opts(r.proxies));
    c.Server().Call("POST", kLoginRoute, Body("nobody", "x-password"), {{"X-Forwarded-For", r.forwarded}});
    EXPECT_TRUE(WaitFor([&] { return c.Scalar("SELECT client_addr FROM {db}.t_op_log") == r.stored; },
                        std::chrono::seconds(20)))
        << c.Scalar("SELECT client_addr FROM {db}.t_op_log");
    // The failed sign-in's line of the program log names the same address.
    EXPECT_TRUE(c.Server().WaitForLog(std::string("登录失败: \"nobody\" 来自 ") + r.stored + ": 用户名或密码错误"));
  }
}

/// A malformed proxy entry stops start-up.
TEST(OpLogAddress, MalformedTrustedProxyRefusesStart) {
  EXPECT_THROW(SysConsole("oplogbad", Opts("  trusted-proxies: [nowhere]\n")),
               std::runtime_error);
}

/// Rows past server.oplog-retention-days go at start (and daily); 0 keeps all.
TEST(OpLogRetention, ExpiredRowsGoAtStart) {
  for (const auto& [days, left] : {std::pair{"30", "1"}, std::pair{"0", "2"}}) {
    SCOPED_TRACE(days);
    SysConsole c("oplogret", Opts(std::string("  oplog-retention-days: ") + days + "\n"));
    c.Sql("INSERT INTO t_op_log (create_time, description) VALUES (NOW(6) - INTERVAL 31 DAY, 'old'), "
          "(NOW(6) - INTERVAL 29 DAY, 'young')");
    // A second process on the same configuration sweeps as it starts.
    testsupport::ServerProcess second(testsupport::ConsoleBinary(), {"-e", "config.yml"}, c.Server().Dir().Path());
    ASSERT_TRUE(second.WaitForListening(std::chrono::seconds(60)));
    if (std::string(days) != "0") {
      EXPECT_TRUE(WaitFor([&] { return c.Scalar("SELECT COUNT(*) FROM {db}.t_op_log") == left; },
                          std::chrono::seconds(20)));
      EXPECT_EQ(c.Scalar("SELECT description FROM {db}.t_op_log"), "young");
      EXPECT_TRUE(second.WaitForStderr("删除了 1 条过期的操作日志", std::chrono::seconds(20)));
    } else {
      EXPECT_FALSE(second.WaitForStderr("过期的操作日志", std::chrono::seconds(1)));
      EXPECT_EQ(c.Scalar("SELECT COUNT(*) FROM {db}.t_op_log"), left);
    }
  }
}

}  // namespace
