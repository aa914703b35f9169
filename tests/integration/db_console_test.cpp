// The database console over real HTTP: the console binary on its own schema,
// and a second schema on the same MariaDB as the managed database.
#include "base/ctx/token.hpp"
#include "base/utils/secret_box.hpp"
#include "tests/support/console_server.hpp"
#include "tests/support/db_console.hpp"
#include "tests/support/managed_db_env.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <regex>

using testsupport::ConsoleOptions;
using testsupport::ConsoleServer;
using testsupport::ManagedDbEnv;
using testsupport::SelectTarget;

namespace {

// Drives a running console over HTTP and compares its JSON answers, the rows it stores and the
// text it logs with fixed expectations. The fixture builds two managed databases, one console with
// small query limits and six t_db rows once for the suite, and the tests share them. Requests go
// out through get, post or Call, while side effects are read straight from the databases, past the
// console. Because that state lasts from test to test, a request that saves something uses an
// operator, database or kind that keeps it out of the rows SavedSql compares.
const std::string kRefused = R"({"code":501,"msg":"token error","data":null})";
// The secret key of the consoles that ConsoleServer starts.
const std::string kSecretKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Answers and the log are searched for this text to prove that it does not leak, so it must stay
// distinctive enough not to turn up there for another reason.
const std::string kWrongPassword = "wrong-Pw-7f3a9c";

// Ids of the t_db rows.
enum : std::uint64_t { kManaged = 1, kCapsType = 2, kWrongPw = 3, kSealed = 4, kEmpty = 5, kNoServer = 6 };
// No t_db row may have this id. Several paths and the count query spell it out as 99999, so change
// them together.
constexpr std::uint64_t kMissing = 99999;

// Tests compare bytes, so dataJson must have the server's own key order and spacing: ok("[]")
// gives {"code":200,"msg":"success","data":[]}.
std::string ok(const std::string& dataJson) { return R"({"code":200,"msg":"success","data":)" + dataJson + "}"; }
// Goes through the serializer because some messages contain quotes and a line feed that must be
// escaped, such as the unknown driver text. The object keeps its keys in insertion order, which
// the byte comparison relies on.
std::string bizErr(const std::string& msg) {
  return boost::json::serialize(boost::json::object{{"code", 400}, {"msg", msg}, {"data", nullptr}});
}
// Copies the text, since the parsed document is a temporary. A body that is not JSON, or has no
// text under msg, throws and so fails the test.
std::string msgOf(const std::string& body) { return std::string(boost::json::parse(body).at("msg").as_string()); }

// Googletest creates a new fixture object for each test, so what the tests share lives in static
// members that are filled once before the first of them.
class DbConsole : public ::testing::Test {
 protected:
  // The order matters: the console must run before rows go into its schema, and the tokens are
  // signed with the key it was started with.
  static void SetUpTestSuite() {
    managed_ = new ManagedDbEnv("dbcon");
    // Stays without tables. Row 4 reaches it with a sealed password and row 5 with the password as
    // the record gives it.
    empty_ = new ManagedDbEnv("dbconempty");
    // The columns cover the cases tested later: a comment shared by id and uid, columns without a
    // comment, a column whose values are masked, and one that holds NULL.
    managed_->Exec(
        "CREATE TABLE t_user (id INT PRIMARY KEY AUTO_INCREMENT COMMENT 'user id', uid INT COMMENT 'user id', "
        "name VARCHAR(32) NOT NULL, password VARCHAR(64), note VARCHAR(64) NULL) COMMENT = '用户表'");
    // The ids are given explicitly because the expected answers contain them. The NULL note of
    // alice must come back as empty text.
    managed_->Exec("INSERT INTO t_user VALUES (1, 10, 'alice', 's3cret', NULL), (2, 20, 'bob', 'hunter2', 'x')");
    // Filled by bump() alone, so a count of 0 shows that no call of that function got its write
    // through.
    managed_->Exec("CREATE TABLE audit (n INT)");
    // A select of this function passes as a query by its text and yet writes a row, so it takes
    // read-only execution to stop it.
    managed_->Exec(
        "CREATE FUNCTION bump() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO audit VALUES (1); RETURN 1; END");
    // Functions that try to lift the read-only rule and the time limit for later statements.
    managed_->Exec("CREATE FUNCTION writable() RETURNS INT BEGIN SET @@session.tx_read_only = 0; RETURN 1; END");
    managed_->Exec("CREATE FUNCTION unlimited() RETURNS INT BEGIN SET @@session.max_statement_time = 0; RETURN 1; END");

    ConsoleOptions o;
    o.TestRoutes = false;
    // Small enough to cross in a test: 5 rows pass and 6 do not, sleep(10) outlasts 2 seconds, and
    // a value of 1000 bytes is too much once the JSON around it counts. The expected messages and
    // the settings case repeat these numbers.
    o.ExtraServerYaml = "  db-query-max-rows: 5\n  db-query-timeout: 2\n  db-query-max-bytes: 1000\n";
    server_ = new ConsoleServer("dbconsole", o);
    const auto& console = server_->Schema();
    auto d = managed_->Record(kManaged);
    testsupport::InsertDb(console, d);
    // Differs from row 1 in nothing but id and type, so a failure to open it comes from the letter
    // case of the type.
    d.Id = kCapsType;
    d.Type = "MySQL";
    testsupport::InsertDb(console, d);
    // Starts from a new record, because d still has the type "MySQL" and would fail on the driver
    // before the password is tried.
    d = managed_->Record(kWrongPw);
    d.Password = kWrongPassword;
    testsupport::InsertDb(console, d);
    d = empty_->Record(kSealed);
    // Sealed with the key the console itself holds; with another key the console could not recover
    // the password.
    d.Password = utils::Encrypt(kSecretKey, d.Password);
    testsupport::InsertDb(console, d);
    testsupport::InsertDb(console, empty_->Record(kEmpty));
    d = managed_->Record(kNoServer);
    // Lives until teardown, as the row refers to its port for the whole suite.
    noServer_ = new testsupport::ClosedPort;
    d.Port = noServer_->Port();
    testsupport::InsertDb(console, d);
    // Row 6 is kNoServer. ListOfDatabases expects its createTime to be null.
    console.Run("UPDATE t_db SET create_time = NULL WHERE id = 6");

    // User ids 7 and 8 and both names come back in the saved rows, and 7 with "ops" in the log
    // patterns.
    ops_ = ctx::SignToken(server_->JwtKey(), 7, "ops");
    dev_ = ctx::SignToken(server_->JwtKey(), 8, "dev");
  }
  // The console goes first, while the databases it holds connections to still exist. If the setup
  // stopped halfway, the remaining pointers are null and deleting them does nothing.
  static void TearDownTestSuite() {
    delete server_;
    delete empty_;
    delete managed_;
    delete noServer_;
  }

  // Drops the HTTP status, so tests that check it use post or Call. The default token is read at
  // the time of the call, when the setup has already filled ops_.
  static std::string get(const std::string& target, const std::string& token = ops_) {
    return server_->Call("GET", target, "", {{"Authorization", token}}).Body;
  }
  // Gives the whole response, because a body that does not decode shows in the HTTP status too.
  static testsupport::HttpResponse post(const std::string& target, const std::string& body,
                                        const std::string& token = ops_) {
    return server_->Call("POST", target, body, {{"Authorization", token}});
  }

  static ManagedDbEnv* managed_;
  static ManagedDbEnv* empty_;
  static ConsoleServer* server_;
  static testsupport::ClosedPort* noServer_;  // the port of the record without a server
  static std::string ops_, dev_;
};
ManagedDbEnv* DbConsole::managed_ = nullptr;
ManagedDbEnv* DbConsole::empty_ = nullptr;
ConsoleServer* DbConsole::server_ = nullptr;
testsupport::ClosedPort* DbConsole::noServer_ = nullptr;
std::string DbConsole::ops_;
std::string DbConsole::dev_;

/// Every route demands a valid token and nothing more.
TEST_F(DbConsole, RoutesNeedAValidToken) {
  struct Case {
    const char* method;
    std::string target;
  } cases[] = {
      {"GET", "/api/dbs"},
      {"GET", SelectTarget(kManaged, "select 1")},
      {"GET", "/api/dbs/1/t-metadata"},
      {"GET", "/api/dbs/1/c-metadata?tableName=t_user"},
      {"GET", "/api/dbs/1/hint-tables"},
      {"POST", "/api/dbs/1/sql"},
      {"GET", "/api/dbs/1/sql"},
  };
  // Signed as of two lifetimes ago, so the token ran out one whole lifetime ago, however long a
  // lifetime is.
  const auto expired = ctx::SignToken(server_->JwtKey(), 9, "probe", std::chrono::system_clock::now() - ctx::kTokenLifetime * 2);
  // User 9 appears in no other test, so what this token saves stays out of the rows that SavedSql
  // selects for creators 7 and 8.
  const auto valid = ctx::SignToken(server_->JwtKey(), 9, "probe");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The body is one the save route would accept, so the missing token is the sole reason for the
    // refusal.
    EXPECT_EQ(server_->Call(c.method, c.target, R"({"sql":"select 1","type":1})").Body, kRefused);
    EXPECT_EQ(server_->Call(c.method, c.target, R"({"sql":"select 1","type":1})", {{"Authorization", expired}}).Body,
              kRefused);
    // The data differ from route to route, so the msg is enough here. The save request does go
    // through, under kind 3, which is not read back.
    EXPECT_EQ(msgOf(server_->Call(c.method, c.target, R"({"type":3})", {{"Authorization", valid}}).Body), "success");
  }
}

/// dbId must be a decimal number above 0; the empty-text checks of select and columns come first.
TEST_F(DbConsole, DbIdAndParameterChecks) {
  // The two cases that break both rules at once, dbId 0 with an empty or absent text, pin the
  // order of the checks. The too large id exceeds the 64-bit maximum 18446744073709551615 and must
  // be refused instead of wrapping round to some other id. Saving has its own wording for a
  // missing record.
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string msg;
  } cases[] = {
      {"zero", "GET", SelectTarget(0, "select 1"), "dbId错误"},
      {"negative", "GET", "/api/dbs/-1/select?selectSql=select%201", "dbId错误"},
      {"word", "GET", "/api/dbs/abc/t-metadata", "dbId错误"},
      {"trailing letters", "GET", "/api/dbs/1x/hint-tables", "dbId错误"},
      {"too large", "GET", "/api/dbs/99999999999999999999/sql", "dbId错误"},
      {"columns, zero", "GET", "/api/dbs/0/c-metadata?tableName=t_user", "dbId错误"},
      {"save, word", "POST", "/api/dbs/x/sql", "dbId错误"},
      {"empty select before dbId", "GET", "/api/dbs/0/select?selectSql=", "selectSql不能为空"},
      {"only spaces and line feeds", "GET", SelectTarget(kManaged, "  \n \n  "), "selectSql不能为空"},
      {"no selectSql", "GET", "/api/dbs/1/select", "selectSql不能为空"},
      {"no tableName before dbId", "GET", "/api/dbs/0/c-metadata", "tableName不能为空"},
      {"no record: select", "GET", SelectTarget(kMissing, "select 1"), "数据库信息不存在"},
      {"no record: tables", "GET", "/api/dbs/99999/t-metadata", "数据库信息不存在"},
      {"no record: columns", "GET", "/api/dbs/99999/c-metadata?tableName=a", "数据库信息不存在"},
      {"no record: hints", "GET", "/api/dbs/99999/hint-tables", "数据库信息不存在"},
      {"no record: save", "POST", "/api/dbs/99999/sql", "该数据库信息不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = server_->Call(c.method, c.target, R"({"sql":"select 1","type":1})", {{"Authorization", ops_}});
    // These errors travel in the body as code 400, while the HTTP status stays 200.
    EXPECT_EQ(res.Status, 200);
    EXPECT_EQ(res.Body, bizErr(c.msg));
  }
  // Asks the console's schema directly: the refused save must not have left a row for a database
  // that does not exist.
  EXPECT_EQ(testsupport::QueryScalar(server_->Schema().Env(),
                                     "SELECT COUNT(*) FROM " + server_->Schema().Name() + ".t_db_sql WHERE db_id = 99999"),
            "0");
}

/// Statements over HTTP: the row rules, the SELECT test, read-only execution and both limits.
TEST_F(DbConsole, SelectData) {
  struct Case {
    const char* name;
    const char* sql;
    std::string body;      // the whole answer, or "查询失败: " ...
    const char* fragment = nullptr;  // ... and this part of the msg
  } cases[] = {
      {"spaces and line feeds trimmed", " \n select 1 a \n ", ok(R"([{"a":"1"}])")},
      {"NULL as empty text", "select NULL a", ok(R"([{"a":""}])")},
      {"password masked", "select 'x' password", ok(R"([{"password":"******"}])")},
      {"PASSWORD kept", "select 'x' PASSWORD", ok(R"([{"PASSWORD":"x"}])")},
      {"later duplicate wins", "select 1 a, 2 a", ok(R"([{"a":"2"}])")},
      {"no rows", "select * from t_user where id < 0", ok("[]")},
      {"table rows, keys sorted", "select * from t_user order by id",
       ok(R"([{"id":"1","name":"alice","note":"","password":"******","uid":"10"},)"
          R"({"id":"2","name":"bob","note":"x","password":"******","uid":"20"}])")},
      {"at the row limit", "select seq from seq_1_to_5", ok(R"([{"seq":"1"},{"seq":"2"},{"seq":"3"},{"seq":"4"},{"seq":"5"}])")},
      {"beyond the row limit", "select seq from seq_1_to_6", bizErr("查询结果超过 5 行的上限")},
      {"under the byte limit", "select repeat('y', 900) a", ok(R"([{"a":")" + std::string(900, 'y') + R"("}])")},
      {"one value beyond the byte limit", "select repeat('y', 1000) a", bizErr("查询结果超过 1000 字节的上限")},
      {"rows beyond the byte limit", "select seq, repeat('y', 300) y from seq_1_to_4", bizErr("查询结果超过 1000 字节的上限")},
      {"escapes count", "select repeat(unhex('01'), 200) a", bizErr("查询结果超过 1000 字节的上限")},
      {"tab first", "\tselect 1", bizErr("查询失败: 该sql非查询语句")},
      {"first letter upper case", "Select 1", bizErr("查询失败: 该sql非查询语句")},
      {"update", "update t_user set name = 'x'", bizErr("查询失败: 该sql非查询语句")},
      {"second statement", "select 1; update t_user set name = 'x'", "", "Error 1064"},
      {"missing table", "select * from nope", "", "Error 1146"},
      {"select for update", "select * from t_user where id = 1 for update", "", "READ ONLY"},
      {"settings in force", "select @@tx_read_only r, @@max_statement_time t", ok(R"([{"r":"1","t":"2.000000"}])")},
      {"function turning read-only off", "select writable() w", ok(R"([{"w":"1"}])")},
      {"writing function after it", "select bump()", "", "READ ONLY"},
      {"function lifting the time limit", "select unlimited() u", ok(R"([{"u":"1"}])")},
      {"beyond the time limit after it", "select sleep(10)", "", "max_statement_time exceeded"},
      // Values that are not UTF-8 reach the answer with U+FFFD in place of each bad sequence.
      {"invalid UTF-8 value", "select unhex('FF41') x", ok("[{\"x\":\"\xEF\xBF\xBD" "A\"}]")},
      {"truncated sequence", "select unhex('41E8B5') x", ok("[{\"x\":\"A\xEF\xBF\xBD\"}]")},
      {"valid text unchanged", "select '资源 é' x", ok(R"([{"x":"资源 é"}])")},
      {"binary column", "select unhex('00C0AF') x", ok("[{\"x\":\"\\u0000\xEF\xBF\xBD\xEF\xBF\xBD\"}]")},
  };
  // The cases run in order on a kept connection, and some depend on that. bump() is called after
  // writable() has switched read-only off, and sleep(10) after unlimited() has lifted the time
  // limit; both must still fail, so the settings have to be in force again for the next statement.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = get(SelectTarget(kManaged, c.sql));
    // Without a fragment the whole answer must match. With one, the database server wrote part of
    // the message, so the test checks the prefix and the telling part.
    if (c.fragment == nullptr) {
      EXPECT_EQ(body, c.body);
    } else {
      const auto msg = msgOf(body);
      EXPECT_TRUE(msg.starts_with("查询失败: ")) << body;
      EXPECT_NE(msg.find(c.fragment), std::string::npos) << body;
    }
  }
  // Read past the console: neither the update nor the text after the semicolon changed a name.
  EXPECT_EQ(managed_->Value("select group_concat(name order by id) from t_user"), "alice,bob");
  EXPECT_EQ(managed_->Value("select count(*) from audit"), "0");
  // One pool per database: the statements above ran on the one idle connection it keeps.
  const auto first = get(SelectTarget(kManaged, "select connection_id() c"));
  // The server numbers its connections, so equal answers mean that both requests used the same
  // one.
  EXPECT_EQ(get(SelectTarget(kManaged, "select connection_id() c")), first);
  // Equal ids alone would not rule out further idle connections, so the server's own count is
  // checked as well.
  EXPECT_EQ(managed_->WaitForConnections(1), 1);
}

/// Statements that would write or read files on the database host are refused
/// in every spelling; the same words in literals, names and comments pass.
TEST_F(DbConsole, ServerFilesRefused) {
  // The check for the file below works because this directory is reachable from the test as well
  // as from the database server.
  const auto dir = std::filesystem::path(managed_->Dir());
  int n = 0;
  struct Case {
    std::string sql;  // {F} stands for a path on the database host
  } refused[] = {
      {"select 1 into outfile '{F}'"},
      {"SELECT 1 INTO DUMPFILE '{F}'"},
      {"select 1 InTo OutFile '{F}'"},
      {"select name from t_user into/**/outfile '{F}'"},
      {"select 1 into -- c\n outfile '{F}'"},
      {"select 1.5into outfile '{F}'"},
      {"select 1 /*! into outfile '{F}' */"},
      {"select 1 /*!50000 into dumpfile '{F}' */"},
      {"select 1 /*M!100000 into outfile '{F}' */"},
      {"select load_file('/etc/hostname') f"},
      {"select LOAD_FILE ('/etc/hostname') f"},
      {"select load_file/* x */('/etc/hostname') f"},
      {"select `load_file`('/etc/hostname') f"},
      {"select /*!load_file*/('/etc/hostname') f"},
      {"select hex(load_file('/etc/hostname')) f"},
  };
  for (const auto& c : refused) {
    // A new name for each case, because INTO OUTFILE does not overwrite: a file left by one case
    // would make the next fail for the wrong reason.
    const auto file = dir / (managed_->Schema() + "-outfile-" + std::to_string(++n));
    // The braces are escaped because they are repetition signs in a regular expression.
    const auto sql = std::regex_replace(c.sql, std::regex("\\{F\\}"), file.string());
    SCOPED_TRACE(sql);
    EXPECT_EQ(get(SelectTarget(kManaged, sql)), bizErr("查询失败: 该sql非查询语句"));
    // The message alone would not prove that the statement never ran, so the file must be absent
    // too.
    EXPECT_FALSE(std::filesystem::exists(file));
    // Does nothing when the file is absent; it cleans up after a failed expectation.
    std::filesystem::remove(file);
  }
  // The words count neither in quotes or real comments nor as a column name without a parenthesis
  // after it, and into_outfile is a single name. The load_file(1) answer needs the raw string
  // delimiter j because its text contains a parenthesis followed by a quote, which would end a
  // plain raw string.
  struct LookAlike {
    const char* sql;
    std::string body;
  } pass[] = {
      {"select 'INTO OUTFILE' a", ok(R"([{"a":"INTO OUTFILE"}])")},
      {"select \"into dumpfile\" a", ok(R"([{"a":"into dumpfile"}])")},
      {"select 'load_file(1)' a", ok(R"j([{"a":"load_file(1)"}])j")},
      {"select 1 `load_file`", ok(R"([{"load_file":"1"}])")},
      {"select load_file from (select 2 load_file) t", ok(R"([{"load_file":"2"}])")},
      {"select 1 a /* into outfile '/tmp/x' */", ok(R"([{"a":"1"}])")},
      {"select 1 a -- load_file('/etc/hostname')", ok(R"([{"a":"1"}])")},
      {"select 1 into_outfile", ok(R"([{"into_outfile":"1"}])")},
  };
  for (const auto& c : pass) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(get(SelectTarget(kManaged, c.sql)), c.body);
  }
}

/// A named lock or a variable of one request is gone when the next one starts:
/// another session takes the lock at once.
TEST_F(DbConsole, SessionStateEndsWithTheRequest) {
  // Named locks belong to the whole server and not to a schema, so the schema name keeps other
  // users of the same server from colliding with this one.
  const std::string lock = "'" + managed_->Schema() + "_x'";
  // Timeout 0 means the call does not wait; "1" says the lock was taken, so there is something to
  // give back when the request ends.
  EXPECT_EQ(get(SelectTarget(kManaged, "select get_lock(" + lock + ", 0) l, @v := 5 v")), ok(R"([{"l":"1","v":"5"}])"));
  // Runs on a session other than the console's and does not wait either, so it gets "1" only if
  // the lock is already free.
  EXPECT_EQ(managed_->Value("select get_lock(" + lock + ", 0)"), "1");
  // Answers "1" only to the session that holds the lock, so both Value calls must share one.
  // Releasing it lets the next check find the lock unused.
  EXPECT_EQ(managed_->Value("select release_lock(" + lock + ")"), "1");
  // Both values are NULL, shown as empty text: nobody holds the lock, and @v is unset in this
  // session.
  EXPECT_EQ(get(SelectTarget(kManaged, "select is_used_lock(" + lock + ") l, @v v")), ok(R"([{"l":"","v":""}])"));
}

/// Opening failures carry the record's type or the server's text, never a password.
TEST_F(DbConsole, OpeningDatabases) {
  // The type is matched with its letter case and repeated in the message as stored. The line feed
  // at the end is part of the answer.
  EXPECT_EQ(get(SelectTarget(kCapsType, "select 1")), bizErr("Open MySQL failed, err:sql: unknown driver \"MySQL\"\n"));
  // Kept for the comparison further down, where a second attempt must give the very same text.
  const auto wrong = msgOf(get(SelectTarget(kWrongPw, "select 1")));
  EXPECT_TRUE(wrong.starts_with("数据库连接失败: Error 1045 (28000): Access denied for user")) << wrong;
  // The rest of the message depends on the system, so the prefix is all that is compared.
  EXPECT_TRUE(msgOf(get(SelectTarget(kNoServer, "select 1"))).starts_with("数据库连接失败: ")) << "no server";
  // A password stored sealed with the server's key opens the database.
  EXPECT_EQ(get(SelectTarget(kSealed, "select 2 b")), ok(R"([{"b":"2"}])"));
  // A failed opening is not cached: the next request fails the same way.
  EXPECT_EQ(msgOf(get(SelectTarget(kWrongPw, "select 1"))), wrong);

  // The log comes from another process and may lag behind the answer. It has to be there before
  // the checks below, which would pass on an empty log without proving anything.
  ASSERT_TRUE(server_->WaitForLog("Open MySQL failed"));
  const auto log = server_->Process().Stderr();
  EXPECT_EQ(log.find(kWrongPassword), std::string::npos);
  // The id 0 is arbitrary here, as the record is built for its password and not stored.
  EXPECT_EQ(log.find(managed_->Record(0).Password), std::string::npos);
  EXPECT_EQ(wrong.find(kWrongPassword), std::string::npos);
}

/// Tables, columns and editor hints; a table name is a value, so a quote matches nothing.
TEST_F(DbConsole, Metadata) {
  // Takes the array by value, since the parsed document is gone at the end of this statement.
  const auto tables = boost::json::parse(get("/api/dbs/1/t-metadata")).at("data").as_array();
  // The functions created in the setup must not be listed, which leaves audit and t_user.
  ASSERT_EQ(tables.size(), 2u);
  for (const auto& t : tables) {
    const auto& o = t.as_object();
    SCOPED_TRACE(boost::json::serialize(o));
    // A fixed number of keys, so a field added to the answer shows up here.
    EXPECT_EQ(o.size(), 4u);
    EXPECT_EQ(o.at("engine"), "InnoDB");
    EXPECT_FALSE(o.at("createTime").as_string().empty());
    EXPECT_EQ(o.at("tableComment"), o.at("tableName") == "t_user" ? "用户表" : "");
  }
  // Columns come in table order, not sorted by name. A hint adds the comment in brackets where
  // there is one: id becomes "id [user id]", while name stays bare. The quoted name would match
  // each table if it were pasted into the query text.
  struct Case {
    const char* name;
    std::string target;
    std::string body;
  } cases[] = {
      {"columns", "/api/dbs/1/c-metadata?tableName=t_user",
       ok(R"j([{"columnComment":"user id","columnKey":"PRI","columnName":"id","columnType":"int(11)","extra":"auto_increment"},)j"
          R"j({"columnComment":"user id","columnKey":"","columnName":"uid","columnType":"int(11)","extra":""},)j"
          R"j({"columnComment":"","columnKey":"","columnName":"name","columnType":"varchar(32)","extra":""},)j"
          R"j({"columnComment":"","columnKey":"","columnName":"password","columnType":"varchar(64)","extra":""},)j"
          R"j({"columnComment":"","columnKey":"","columnName":"note","columnType":"varchar(64)","extra":""}])j")},
      {"quote in table name", "/api/dbs/1/c-metadata?tableName=" + testsupport::QueryEscape("t_user' OR '1'='1"), ok("[]")},
      {"table name not trimmed", "/api/dbs/1/c-metadata?tableName=%20t_user", ok("[]")},
      {"hints", "/api/dbs/1/hint-tables",
       ok(R"({"audit":["n"],"t_user":["id [user id]","uid [user id]","name","password","note"]})")},
      {"no tables", "/api/dbs/5/t-metadata", ok("[]")},
      {"no hints", "/api/dbs/5/hint-tables", ok("{}")},
      {"type other than mysql", "/api/dbs/2/t-metadata", bizErr("Open MySQL failed, err:sql: unknown driver \"MySQL\"\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get(c.target), c.body);
  }
}

/// The list of databases: newest first, paged, and without user names, passwords or networks.
TEST_F(DbConsole, ListOfDatabases) {
  const auto body = get("/api/dbs");
  const auto data = boost::json::parse(body).at("data").as_object();
  EXPECT_EQ(data.at("total"), 6);
  const auto& list = data.at("list").as_array();
  ASSERT_EQ(list.size(), 6u);
  // Compared in order and in full, so an additional key such as a user name fails the test as
  // well.
  const std::vector<std::string> keys{"id", "name", "host", "port", "type", "database", "createTime", "creator", "creatorId"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& o = list[i].as_object();
    // Newest first: index 0 has id 6 and index 5 has id 1. The cast keeps the subtraction signed.
    EXPECT_EQ(o.at("id"), 6 - static_cast<int>(i));
    std::vector<std::string> got;
    for (const auto& kv : o) got.emplace_back(kv.key());
    EXPECT_EQ(got, keys);
  }
  // The last entry is row 1, the one inserted from an unchanged record.
  const auto& first = list[5].as_object();
  const auto record = managed_->Record(kManaged);
  EXPECT_EQ(first.at("name"), boost::json::value(record.Name));
  EXPECT_EQ(first.at("host"), boost::json::value(record.Host));
  EXPECT_EQ(first.at("port"), record.Port);
  EXPECT_EQ(first.at("type"), "mysql");
  EXPECT_EQ(first.at("database"), boost::json::value(record.Database));
  EXPECT_EQ(first.at("creator"), "admin");
  EXPECT_EQ(first.at("creatorId"), 1);
  // The whole text must be a date and time followed by a zone, either Z or an offset such as
  // +08:00.
  EXPECT_TRUE(std::regex_match(std::string(first.at("createTime").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([+-]\d\d:\d\d|Z))")));
  // Row 6, whose create_time the setup cleared: a missing time is null and not an empty text.
  EXPECT_TRUE(list[0].at("createTime").is_null());
  // Searches the raw body, so a secret is found under whatever key it might appear.
  for (const auto& secret : {record.Username, record.Password, kWrongPassword, std::string("tcp")}) {
    EXPECT_EQ(body.find(secret), std::string::npos) << secret;
  }

  // With pageSize 4, page 2 skips 6,5,4,3 and holds [2,1], and page 3 skips 8 and is empty. The
  // total stays 6 on each page, and size 0 turns paging off.
  struct Case {
    const char* target;
    std::string ids;
  } pages[] = {
      {"/api/dbs?pageNum=2&pageSize=4", "[2,1]"},
      {"/api/dbs?pageNum=1&pageSize=2", "[6,5]"},
      {"/api/dbs?pageNum=3&pageSize=4", "[]"},
      {"/api/dbs?pageSize=0", "[6,5,4,3,2,1]"},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.target);
    const auto page = boost::json::parse(get(p.target)).at("data").as_object();
    EXPECT_EQ(page.at("total"), 6);
    boost::json::array ids;
    for (const auto& e : page.at("list").as_array()) ids.push_back(e.at("id"));
    EXPECT_EQ(boost::json::serialize(ids), p.ids);
  }
  // A page size that is not a number is an error and does not fall back to a default.
  EXPECT_EQ(get("/api/dbs?pageSize=abc"), bizErr("query param not int"));
}

/// One saved text per database, kind and operator; only kind 1 is read back.
TEST_F(DbConsole, SavedSql) {
  // The steps build on each other and must keep their order. The tokens are pointers to the
  // fixture's static strings, which the setup has filled by now.
  struct Step {
    const char* name;
    std::uint64_t dbId;
    const std::string* token;
    const char* body;          // POSTed when not null
    std::string sqlOfKindOne;  // what GetSql answers afterwards: the text, or "null"
  } steps[] = {
      {"nothing saved yet", kManaged, &ops_, nullptr, "null"},
      {"first save", kManaged, &ops_, R"({"sql":"select 1","type":1})", "select 1"},
      {"keys in any letter case", kManaged, &ops_, R"({"SQL":"select 2","TYPE":1})", "select 2"},
      {"empty text keeps the saved one", kManaged, &ops_, R"({"sql":"","type":1})", "select 2"},
      {"another operator", kManaged, &dev_, R"({"Sql":"select 3","Type":1})", "select 3"},
      {"the first operator's text stays", kManaged, &ops_, nullptr, "select 2"},
      {"kind 2 is not read back", kEmpty, &ops_, R"({"sql":"kind two","type":2})", "null"},
      {"no kind replaces the first text of any kind", kEmpty, &ops_, R"({"sql":"no kind"})", "null"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const auto path = "/api/dbs/" + std::to_string(s.dbId) + "/sql";
    if (s.body != nullptr) {
      const auto res = post(path, s.body, *s.token);
      EXPECT_EQ(res.Status, 200);
      EXPECT_EQ(res.Body, ok("null"));
    }
    const auto data = boost::json::parse(get(path, *s.token)).at("data");
    // "null" is a marker for no text of kind 1, so no step may save that word as its text.
    if (s.sqlOfKindOne == "null") {
      EXPECT_TRUE(data.is_null()) << data;
    } else {
      EXPECT_EQ(data.at("sql"), boost::json::value(s.sqlOfKindOne)) << data;
    }
  }
  const auto& console = server_->Schema();
  // Reads the table directly, because the HTTP route does not show kind 2. The column name sql is
  // a reserved word and needs its backquotes.
  const auto rows = [&](const std::string& where) {
    return testsupport::QueryScalar(console.Env(), "SELECT GROUP_CONCAT(CONCAT(db_id, '/', type, '/', creator_id, '/', `sql`) "
                                                   "ORDER BY id) FROM " + console.Name() + ".t_db_sql WHERE " + where);
  };
  // Each entry reads database/kind/creator/text. In database 5 the body without a kind replaced
  // "kind two" but left the row's kind at 2, hence 5/2/7/no kind. The filter on creators leaves
  // out what user 9 saved in the token test.
  EXPECT_EQ(rows("db_id IN (1, 5) AND creator_id IN (7, 8)"), "1/1/7/select 2,1/1/8/select 3,5/2/7/no kind");

  // The record as JSON: the base keys, then db_id, type and sql.
  const auto saved = boost::json::parse(get("/api/dbs/1/sql")).at("data").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : saved) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "createTime", "creatorId", "creator", "updateTime", "modifierId",
                                            "modifier", "db_id", "type", "sql"}));
  EXPECT_EQ(saved.at("db_id"), 1);
  EXPECT_EQ(saved.at("type"), 1);
  EXPECT_EQ(saved.at("creatorId"), 7);
  EXPECT_EQ(saved.at("creator"), "ops");
  EXPECT_EQ(saved.at("modifier"), "ops");
  EXPECT_FALSE(saved.at("createTime").is_null());

  // Bodies that do not decode answer 400 and store nothing.
  for (const char* body : {"not json", R"({"type":"one"})", R"({"sql":5})", ""}) {
    SCOPED_TRACE(body);
    const auto res = post("/api/dbs/1/sql", body);
    // Unlike the refusals above, a body that cannot be decoded sets the HTTP status too.
    EXPECT_EQ(res.Status, 400);
    EXPECT_EQ(boost::json::parse(res.Body).at("code"), 400);
  }
  // The same three rows as before the bad bodies, so none of them changed or added one.
  EXPECT_EQ(rows("db_id IN (1, 5) AND creator_id IN (7, 8)"), "1/1/7/select 2,1/1/8/select 3,5/2/7/no kind");
}

/// The logged routes write their statement or form; the others write nothing.
TEST_F(DbConsole, OperationLog) {
  get(SelectTarget(kManaged, " update t_user set name = 'z' \n"));
  get(SelectTarget(kManaged, "select 7 seven"));
  // Database 4 and kind 4 keep this row away from those that SavedSql compares for databases 1 and
  // 5.
  post("/api/dbs/4/sql", R"({"sql":"select 'logged'","type":4})");
  get("/api/dbs/1/hint-tables");
  ASSERT_TRUE(server_->WaitForLog("保存sql内容"));
  const auto log = server_->Process().Stderr();
  // Accepts any line number, so edits to the handler's source do not break the patterns.
  const std::string loc = R"(\[base/ctx/log_handler\.cpp:\d+\] )";
  // The statement is logged trimmed, without the blanks and the line feed it was sent with. The
  // form appears with the keys Sql and Type although the request wrote them in lower case. A
  // success carries its duration in ms, a refusal the error code and message instead.
  struct Case {
    const char* name;
    std::string pattern;
  } cases[] = {
      {"refused statement",
       R"(\[ERROR\] )" + loc +
           R"(\[uid=7\] \[uname=ops\] \[GET=/api/dbs/1/select\] : 执行数据库查询语句\n--> "update t_user set name = 'z'"\n)"
           R"(<-e errCode: 400, errMsg: 查询失败: 该sql非查询语句\n)"},
      {"statement", R"(\[INFO\] )" + loc +
                        R"(\[uid=7\] \[uname=ops\] \[GET=/api/dbs/1/select\] : 执行数据库查询语句 ->\d+ms\n--> "select 7 seven"\n)"},
      {"saved form", R"(\[INFO\] )" + loc +
                         R"(\[uid=7\] \[uname=ops\] \[POST=/api/dbs/4/sql\] : 保存sql内容 ->\d+ms\n--> \{"Sql":"select 'logged'","Type":4\}\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Searches anywhere in the log, since it also holds the lines of other requests to this
    // console.
    EXPECT_TRUE(std::regex_search(log, std::regex(c.pattern))) << log;
  }
  // The closing bracket is part of the search text: without it, /api/dbs would also match the
  // logged select route.
  for (const char* unlogged : {"[GET=/api/dbs/1/hint-tables]", "[GET=/api/dbs]", "[GET=/api/dbs/1/sql]"}) {
    EXPECT_EQ(log.find(unlogged), std::string::npos) << unlogged;
  }
}

}  // namespace
