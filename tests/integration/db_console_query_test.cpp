// The browser console's query route over real HTTP against the private
// MariaDB: columns in the statement's order with their types, rows as
// arrays with NULL apart from '', the reading statements it accepts and the
// ones it refuses, the read-only session, the row and byte bounds, and
// stopping a running statement.
#include "tests/support/db_console.hpp"
#include "tests/support/managed_db_env.hpp"
#include "tests/support/mysql_env.hpp"
#include "tests/support/slack.hpp"
#include "tests/support/sys_console.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

using testsupport::Failure;
using testsupport::JsonAnswer;
using testsupport::ManagedDbEnv;
using testsupport::SysConsole;

namespace {

constexpr std::uint64_t kDb = 1;
const std::string kQuery = "/api/dbs/1/query";
const std::string kRefused = "查询失败: 该sql非查询语句";

std::string body(const std::string& sql, std::int64_t maxRows = 0, const std::string& queryId = "") {
  boost::json::object o{{"sql", sql}, {"maxRows", maxRows}};
  if (!queryId.empty()) o["queryId"] = queryId;
  return boost::json::serialize(o);
}

class DbConsoleQuery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    managed_ = new ManagedDbEnv("dbquery");
    managed_->Exec("CREATE TABLE a (id INT PRIMARY KEY, name VARCHAR(16), born DATETIME)");
    managed_->Exec("CREATE TABLE b (id BIGINT UNSIGNED, a_id INT, note VARCHAR(16) NULL, price DECIMAL(8,2))");
    managed_->Exec("INSERT INTO a VALUES (1, 'alice', '2020-01-02 03:04:05'), (2, 'bob', NULL)");
    managed_->Exec("INSERT INTO b VALUES (10, 1, NULL, 1.50), (20, 2, '', 2.00)");
    managed_->Exec("CREATE TABLE n (v INT)");
    managed_->Exec("INSERT INTO n VALUES (1),(2),(3),(4),(5),(6),(7),(8),(9),(10)");
    managed_->Exec("CREATE TABLE audit (n INT)");
    managed_->Exec(
        "CREATE FUNCTION bump() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO audit VALUES (1); RETURN 1; END");
    testsupport::ConsoleOptions o;
    o.ExtraServerYaml = "  db-query-max-rows: 8\n  db-query-max-bytes: 4000\n";
    c_ = new SysConsole("db_query", o);
    testsupport::InsertDb(c_->Server().Schema(), managed_->Record(kDb));
    c_->Reset();
    token_ = c_->Operator({"db:query", "db:savedQuery", "db:export"});
    // A second account holding the same code.
    c_->AddAccount(9100, "second", "second-pw");
    c_->GrantRole(9100, 9000);
    other_ = std::string(c_->Login("second", "second-pw").Data().at("token").as_string());
  }
  static void TearDownTestSuite() {
    delete c_;
    delete managed_;
  }
  static JsonAnswer query(const std::string& b, const std::string& token = token_) {
    return c_->Call("POST", kQuery, token, b);
  }

  static ManagedDbEnv* managed_;
  static SysConsole* c_;
  static std::string token_, other_;
};
ManagedDbEnv* DbConsoleQuery::managed_ = nullptr;
SysConsole* DbConsoleQuery::c_ = nullptr;
std::string DbConsoleQuery::token_;
std::string DbConsoleQuery::other_;

/// Without the code (or without a token) the routes refuse with 501 and run nothing.
TEST_F(DbConsoleQuery, RoutesDemandTheCode) {
  const auto noCode = c_->Token(5, "viewer");
  for (const auto& t : {std::string(), noCode}) {
    SCOPED_TRACE(t.empty() ? "no token" : "no code");
    EXPECT_EQ(c_->Call("POST", kQuery, t, body("SELECT bump()")).Body, Failure("token error", 501));
    EXPECT_EQ(c_->Call("POST", "/api/dbs/1/query/q/cancel", t).Body, Failure("token error", 501));
    EXPECT_EQ(c_->Call("GET", "/api/dbs/1/query-history", t).Body, Failure("token error", 501));
    EXPECT_EQ(c_->Call("GET", "/api/dbs/1/saved-queries", t).Body, Failure("token error", 501));
    EXPECT_EQ(c_->Call("POST", "/api/dbs/1/saved-queries", t, R"({"name":"n","sql":"SELECT 1"})").Body,
              Failure("token error", 501));
    EXPECT_EQ(c_->Call("DELETE", "/api/dbs/1/saved-queries/1", t).Body, Failure("token error", 501));
  }
  EXPECT_EQ(c_->Scalar("SELECT COUNT(*) FROM {db}.t_db_saved_query"), "0");
  EXPECT_EQ(managed_->Value("SELECT COUNT(*) FROM audit"), "0");
}

/// Bodies that are not JSON of the forms' types answer status 400 and run or
/// store nothing; a query id longer than 64 characters is refused; the
/// console serves on.
TEST_F(DbConsoleQuery, MalformedRequestsAreRefused) {
  struct Case {
    const char* name;
    std::string target, body;
    int status;
  } cases[] = {
      {"query: not JSON", kQuery, "SELECT bump()", 400},
      {"query: sql a number", kQuery, R"({"sql":5})", 400},
      {"query: maxRows a text", kQuery, R"j({"sql":"SELECT bump()","maxRows":"x"})j", 400},
      {"query: maxRows beyond int64", kQuery, R"j({"sql":"SELECT bump()","maxRows":1e30})j", 400},
      {"query: queryId a list", kQuery, R"j({"sql":"SELECT bump()","queryId":[1]})j", 400},
      {"saved: not JSON", "/api/dbs/1/saved-queries", "{", 400},
      {"saved: name an object", "/api/dbs/1/saved-queries", R"({"name":{},"sql":"SELECT 1"})", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = c_->Call("POST", c.target, token_, c.body);
    EXPECT_EQ(res.Status, c.status) << boost::json::serialize(res.Body);
    EXPECT_EQ(res.Code(), 400) << boost::json::serialize(res.Body);
  }
  EXPECT_EQ(query(body("SELECT bump()", 0, std::string(65, 'q'))).Msg(), "queryId错误");
  EXPECT_EQ(query(body("SELECT 1", 0, std::string(64, 'q'))).Code(), 200);
  EXPECT_EQ(managed_->Value("SELECT COUNT(*) FROM audit"), "0");
  EXPECT_EQ(c_->Scalar("SELECT COUNT(*) FROM {db}.t_db_saved_query"), "0");
}

/// Columns keep the statement's order, duplicate labels included, with their
/// types; rows are arrays; NULL is null and '' stays ''.
TEST_F(DbConsoleQuery, ColumnsInStatementOrderWithTypes) {
  const auto res = query(body("SELECT b.note, a.id, b.id, a.name, b.price, a.born, NULL AS nothing "
                              "FROM a JOIN b ON b.a_id = a.id ORDER BY a.id"));
  ASSERT_EQ(res.Code(), 200) << boost::json::serialize(res.Body);
  const auto& data = res.Data().as_object();
  EXPECT_EQ(data.at("columns"), boost::json::parse(R"([{"name":"note","type":"VARCHAR"},{"name":"id","type":"INT"},)"
                                                   R"({"name":"id","type":"BIGINT UNSIGNED"},)"
                                                   R"({"name":"name","type":"VARCHAR"},)"
                                                   R"({"name":"price","type":"DECIMAL"},)"
                                                   R"({"name":"born","type":"DATETIME"},)"
                                                   R"({"name":"nothing","type":"NULL"}])"));
  EXPECT_EQ(data.at("rows"), boost::json::parse(R"([[null,"1","10","alice","1.50","2020-01-02 03:04:05",null],)"
                                                R"(["","2","20","bob","2.00",null,null]])"));
  EXPECT_EQ(data.at("truncated"), false);
  EXPECT_TRUE(data.at("elapsedMs").is_int64());
}

/// The reading kinds run; the first column tells that each ran as itself.
TEST_F(DbConsoleQuery, ReadingStatementsRun) {
  struct Case {
    const char* sql;
    const char* firstColumn;
  } cases[] = {
      {"WITH x AS (SELECT id FROM a) SELECT COUNT(*) AS c FROM x", "c"},
      {"with x as (select 1 as one) select * from x", "one"},
      {"SHOW TABLES", nullptr},
      {"show columns from a", "Field"},
      {"EXPLAIN SELECT * FROM a WHERE id = 1", "id"},
      {"DESC a", "Field"},
      {"describe b", "Field"},
      {"  /* a comment */ (SELECT 1 AS one)", "one"},
      {"Select 2 AS two", "two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto res = query(body(c.sql));
    ASSERT_EQ(res.Code(), 200) << boost::json::serialize(res.Body);
    const auto& columns = res.Data().at("columns").as_array();
    ASSERT_FALSE(columns.empty());
    const std::string first(columns.at(0).at("name").as_string());
    EXPECT_EQ(first, c.firstColumn ? std::string(c.firstColumn) : "Tables_in_" + managed_->Schema());
  }
}

/// Writes, file statements and the analysing forms that run the statement are
/// refused before they reach the database; a text the server cannot parse
/// answers the server's syntax error.
TEST_F(DbConsoleQuery, RefusedStatements) {
  struct Case {
    const char* sql;
    const char* msgPrefix;
  } cases[] = {
      {"UPDATE a SET name = 'x'", nullptr},
      {"INSERT INTO audit VALUES (2)", nullptr},
      {"ANALYZE SELECT bump()", nullptr},
      // MariaDB has no such form: its parser refuses it (MySQL would run it, the check refuses it first).
      {"EXPLAIN ANALYZE SELECT bump()", "查询失败: Error 1064 (42000): "},
      {"/*!UPDATE a SET name = 'x' */", nullptr},
      {"SELECT * FROM a INTO OUTFILE '/tmp/korvane_query_outfile'", nullptr},
      {"select name from a into dumpfile '/tmp/korvane_query_dumpfile'", nullptr},
      {"SELECT LOAD_FILE('/etc/passwd')", nullptr},
      {"WITH x AS (SELECT 1) SELECT * FROM x INTO OUTFILE '/tmp/korvane_query_with'", nullptr},
      {"SHOW TABLES; UPDATE a SET name = 'x'", "查询失败: Error 1064 (42000): "},
      {"SELEC id FROM a", "查询失败: Error 1064 (42000): You have an error in your SQL syntax"},
      {"SELECT FROM a", "查询失败: Error 1064 (42000): You have an error in your SQL syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto res = query(body(c.sql));
    EXPECT_EQ(res.Code(), 400);
    if (c.msgPrefix) {
      EXPECT_TRUE(res.Msg().starts_with(c.msgPrefix)) << res.Msg();
    } else {
      EXPECT_EQ(res.Msg(), kRefused);
    }
  }
  EXPECT_EQ(managed_->Value("SELECT COUNT(*) FROM audit"), "0");
  EXPECT_EQ(managed_->Value("SELECT GROUP_CONCAT(name ORDER BY id) FROM a"), "alice,bob");
}

/// A write hidden in an accepted read is refused by the read-only session.
TEST_F(DbConsoleQuery, WritesInsideReadsAreRefusedByTheSession) {
  for (const char* sql : {"SELECT bump()", "WITH x AS (SELECT bump() AS b) SELECT * FROM x",
                          "(SELECT bump())", "SELECT * FROM (SELECT bump() AS b) t"}) {
    SCOPED_TRACE(sql);
    const auto res = query(body(sql));
    EXPECT_EQ(res.Code(), 400);
    EXPECT_NE(res.Msg().find("READ ONLY"), std::string::npos) << res.Msg();
  }
  EXPECT_EQ(managed_->Value("SELECT COUNT(*) FROM audit"), "0");
}

/// A named lock taken by a statement of the query or the export route is
/// released when the statement ends: another session takes it at once.
TEST_F(DbConsoleQuery, NamedLocksEndWithTheStatement) {
  const std::string lock = "'" + managed_->Schema() + "_held'";
  const std::string sql = "SELECT GET_LOCK(" + lock + ", 0) AS l";
  struct Case {
    const char* route;
    std::function<bool()> run;  // true: the lock was taken
  } cases[] = {
      {"query", [&] { return query(body(sql)).Data().at("rows") == boost::json::parse(R"([["1"]])"); }},
      {"export",
       [&] {
         return c_->Server()
                    .Call("GET", "/api/dbs/1/export?sql=" + testsupport::QueryEscape(sql) + "&format=csv", "",
                          {{"Authorization", token_}})
                    .Body == "l\r\n1\r\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    ASSERT_TRUE(c.run());
    EXPECT_EQ(managed_->Value("SELECT GET_LOCK(" + lock + ", 0)"), "1");
    EXPECT_EQ(managed_->Value("SELECT RELEASE_LOCK(" + lock + ")"), "1");
  }
}

/// maxRows truncates the answer; the server's row limit caps maxRows; the
/// byte limit still refuses a large answer.
TEST_F(DbConsoleQuery, RowAndByteBounds) {
  struct Case {
    std::int64_t maxRows;
    std::size_t rows;
    bool truncated;
  } cases[] = {{3, 3, true}, {10, 8, true}, {0, 8, true}, {-1, 8, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxRows);
    const auto res = query(body("SELECT v FROM n ORDER BY v", c.maxRows));
    ASSERT_EQ(res.Code(), 200) << boost::json::serialize(res.Body);
    EXPECT_EQ(res.Data().at("rows").as_array().size(), c.rows);
    EXPECT_EQ(res.Data().at("rows").at(0), boost::json::parse(R"(["1"])"));
    EXPECT_EQ(res.Data().at("truncated"), c.truncated);
  }
  const auto all = query(body("SELECT v FROM n WHERE v <= 8", 8));
  ASSERT_EQ(all.Code(), 200);
  EXPECT_EQ(all.Data().at("truncated"), false);
  EXPECT_EQ(query(body("SELECT REPEAT('x', 1000) FROM n", 8)).Msg(), "查询结果超过 4000 字节的上限");
  // The pool still serves afterwards.
  EXPECT_EQ(query(body("SELECT 1")).Code(), 200);
}

/// The route that stops a statement: only its account can, and the running
/// request then answers "查询已取消" within a second of the stop, its
/// statement gone from the database.
TEST_F(DbConsoleQuery, CancelEndsARunningStatement) {
  auto running = std::async(std::launch::async, [] { return query(body("SELECT SLEEP(60) AS slow1", 0, "slow-1")); });
  // Until the statement is registered the route answers that there is none.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  JsonAnswer cancelled;
  for (;;) {
    // Another account with the same code cannot stop it.
    EXPECT_EQ(c_->Call("POST", "/api/dbs/1/query/slow-1/cancel", other_).Msg(), "查询不存在或已结束");
    cancelled = c_->Call("POST", "/api/dbs/1/query/slow-1/cancel", token_);
    if (cancelled.Code() == 200 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(cancelled.Code(), 200) << boost::json::serialize(cancelled.Body);
  // Well before the statement's own 60 seconds, also on a loaded machine.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "still running 20 seconds after the stop";
  EXPECT_EQ(running.get().Body, Failure("查询已取消"));
  EXPECT_FALSE(managed_->Runs("SLEEP(60) AS slow1"));
  EXPECT_EQ(c_->Call("POST", "/api/dbs/1/query/slow-1/cancel", token_).Msg(), "查询不存在或已结束");
  // The id is free again and the pool serves.
  const auto again = query(body("SELECT 7 AS seven", 0, "slow-1"));
  ASSERT_EQ(again.Code(), 200);
  EXPECT_EQ(again.Data().at("rows"), boost::json::parse(R"([["7"]])"));
}

/// One account cannot run two statements under one query id at a time.
TEST_F(DbConsoleQuery, QueryIdInUse) {
  auto running = std::async(std::launch::async, [] { return query(body("SELECT SLEEP(60) AS busy", 0, "busy")); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!managed_->Runs("SLEEP(60) AS busy") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(query(body("SELECT 1", 0, "busy")).Msg(), "查询编号已在使用");
  // The other account's ids are its own.
  EXPECT_EQ(query(body("SELECT 1", 0, "busy"), other_).Code(), 200);
  EXPECT_EQ(c_->Call("POST", "/api/dbs/1/query/busy/cancel", token_).Code(), 200);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(running.get().Body, Failure("查询已取消"));
}

/// Each account's history of a database: its own statements that answered,
/// newest first with their row counts, at most the newest 200.
TEST_F(DbConsoleQuery, HistoryPerAccount) {
  c_->Sql("DELETE FROM t_db_query_history");
  ASSERT_EQ(query(body("SELECT v FROM n WHERE v <= 2")).Code(), 200);
  ASSERT_EQ(query(body("SELECT v FROM n WHERE v <= 3", 0), other_).Code(), 200);
  ASSERT_EQ(query(body("SELECT v FROM n ORDER BY v", 5)).Code(), 200);
  ASSERT_EQ(query(body("UPDATE n SET v = 0")).Code(), 400);  // refused: not kept
  const auto mine = c_->Call("GET", "/api/dbs/1/query-history", token_);
  ASSERT_EQ(mine.Code(), 200);
  const auto& list = mine.Data().as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.at(0).at("sql"), "SELECT v FROM n ORDER BY v");
  EXPECT_EQ(list.at(0).at("rowCount"), 5);
  EXPECT_EQ(list.at(1).at("sql"), "SELECT v FROM n WHERE v <= 2");
  EXPECT_EQ(list.at(1).at("rowCount"), 2);
  EXPECT_TRUE(list.at(0).at("createTime").is_string());
  EXPECT_TRUE(list.at(0).at("elapsedMs").is_int64());
  const auto theirs = c_->Call("GET", "/api/dbs/1/query-history", other_).Data().as_array();
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs.at(0).at("rowCount"), 3);

  for (int i = 0; i < 203; ++i) ASSERT_EQ(query(body("SELECT " + std::to_string(i) + " AS i")).Code(), 200);
  const auto kept = c_->Call("GET", "/api/dbs/1/query-history", token_).Data().as_array();
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front().at("sql"), "SELECT 202 AS i");
  EXPECT_EQ(kept.back().at("sql"), "SELECT 3 AS i");
  EXPECT_EQ(c_->Call("GET", "/api/dbs/1/query-history", other_).Data().as_array().size(), 1u);
}

/// An answer does not wait for its history entry: while the history table's
/// writes are held up inside the server, the statement answers; the entry is
/// there once they go on.
TEST_F(DbConsoleQuery, AnswerDoesNotWaitForItsHistoryEntry) {
  c_->Sql("DELETE FROM t_db_query_history");
  testsupport::ServerGate gate(c_->Server().Schema().Env());
  c_->Sql("CREATE TRIGGER hold_history BEFORE INSERT ON t_db_query_history FOR EACH ROW SET @gate = (" +
          gate.BlockingSql() + ")");
  struct DropTrigger {
    ~DropTrigger() { c_->Sql("DROP TRIGGER IF EXISTS hold_history"); }
  } dropTrigger;
  auto answered = std::async(std::launch::async, [] { return query(body("SELECT 5 AS five")); });
  // The held write waits up to 60 seconds.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answered.get().Data().at("rows"), boost::json::parse(R"([["5"]])"));
  gate.Open();
  const auto list = c_->Call("GET", "/api/dbs/1/query-history", token_).Data().as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.at(0).at("sql"), "SELECT 5 AS five");
}

/// Named statements per account and database: a name saved again replaces
/// its text; an account neither sees nor removes another's.
TEST_F(DbConsoleQuery, SavedQueriesPerAccount) {
  c_->Sql("DELETE FROM t_db_saved_query");
  const auto save = [&](const std::string& b, const std::string& token = token_) {
    return c_->Call("POST", "/api/dbs/1/saved-queries", token, b);
  };
  const auto first = save(R"({"name":"users","sql":"SELECT * FROM a"})");
  ASSERT_EQ(first.Code(), 200) << boost::json::serialize(first.Body);
  ASSERT_EQ(save(R"({"name":"count","sql":"SELECT COUNT(*) FROM b"})").Code(), 200);
  const auto again = save(R"({"name":"users","sql":"SELECT id FROM a"})");
  EXPECT_EQ(again.Data(), first.Data());
  ASSERT_EQ(save(R"({"name":"users","sql":"SELECT 1"})", other_).Code(), 200);

  struct Bad {
    const char* body;
    const char* msg;
  } bad[] = {
      {R"({"name":"  ","sql":"SELECT 1"})", "名称不能为空"},
      {R"({"name":"x","sql":"  "})", "sql不能为空"},
      {R"({"name":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx","sql":"SELECT 1"})", "名称过长"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    EXPECT_EQ(save(b.body).Msg(), b.msg);
  }
  EXPECT_EQ(c_->Call("POST", "/api/dbs/99/saved-queries", token_, R"({"name":"x","sql":"SELECT 1"})").Msg(),
            "该数据库信息不存在");

  const auto mine = c_->Call("GET", "/api/dbs/1/saved-queries", token_).Data().as_array();
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine.at(0).at("name"), "count");
  EXPECT_EQ(mine.at(1).at("name"), "users");
  EXPECT_EQ(mine.at(1).at("sql"), "SELECT id FROM a");
  const auto theirs = c_->Call("GET", "/api/dbs/1/saved-queries", other_).Data().as_array();
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs.at(0).at("sql"), "SELECT 1");

  const auto id = std::to_string(first.Data().as_int64());
  EXPECT_EQ(c_->Call("DELETE", "/api/dbs/1/saved-queries/" + id, other_).Msg(), "查询不存在");
  EXPECT_EQ(c_->Call("DELETE", "/api/dbs/1/saved-queries/" + id, token_).Code(), 200);
  EXPECT_EQ(c_->Call("DELETE", "/api/dbs/1/saved-queries/" + id, token_).Msg(), "查询不存在");
  EXPECT_EQ(c_->Call("DELETE", "/api/dbs/1/saved-queries/x", token_).Msg(), "savedId错误");
  EXPECT_EQ(c_->Call("GET", "/api/dbs/1/saved-queries", token_).Data().as_array().size(), 1u);
  EXPECT_EQ(c_->Call("GET", "/api/dbs/1/saved-queries", other_).Data().as_array().size(), 1u);
}

}  // namespace
