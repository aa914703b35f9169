// Managed database instances against the private MariaDB: the SELECT rules,
// the row and time limits, read-only execution, metadata, opening and caching,
// and the pool's lifetime, idle and replacement rules.
#include "base/biz/biz_error.hpp"
#include "base/utils/json.hpp"
#include "server/devops/infrastructure/db/conn_pool.hpp"
#include "server/devops/infrastructure/db/db.hpp"
#include "server/devops/infrastructure/db/sql_error.hpp"
#include "tests/support/managed_db_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <set>
#include <thread>

namespace {

using testsupport::ManagedDbEnv;

// Ids for records of this process; dbCache is shared by all tests.
std::uint64_t nextId() {
  static std::atomic<std::uint64_t> id{1000};
  return ++id;
}

class DbInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Exec(
        "CREATE TABLE t_user (id INT PRIMARY KEY AUTO_INCREMENT COMMENT 'user id', "
        "name VARCHAR(32) NOT NULL COMMENT '姓名', password VARCHAR(64), note VARCHAR(64) NULL) COMMENT = '用户表'");
    env_.Exec("INSERT INTO t_user VALUES (1, 'alice', 's3cret', NULL), (2, 'bob', 'hunter2', 'x')");
    env_.Exec("CREATE TABLE audit (n INT)");
    env_.Exec(
        "CREATE FUNCTION bump() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO audit VALUES (1); RETURN 1; END");
  }

  db::ConnParams connParams() const {
    const auto record = env_.Record(0);
    db::ConnParams p;
    p.Host = record.Host;
    p.Port = static_cast<unsigned>(record.Port);
    p.Username = record.Username;
    p.Password = record.Password;
    p.Database = record.Database;
    return p;
  }

  std::shared_ptr<db::DbInstance> open(db::QueryLimits limits = {}) {
    const auto record = env_.Record(nextId());
    return db::GetDbInstance(record.Id, [record](std::uint64_t) { return std::optional(record); }, limits);
  }

  ManagedDbEnv env_{"dbinst"};
};

std::string rowsJson(const db::SelectResult& r) { return r.Err.empty() ? utils::ToJsonText(r.Rows) : "error: " + r.Err; }

/// The row rules: NULL as "", "password" masked, later duplicate wins, keys sorted, no rows as [].
TEST_F(DbInstanceTest, SelectDataRows) {
  struct Case {
    const char* name;
    const char* sql;
    const char* json;
  };
  const Case cases[] = {
      {"leading and trailing spaces", "   select 1 a   ", R"([{"a":"1"}])"},
      {"upper case", "SELECT 1 a", R"([{"a":"1"}])"},
      {"NULL", "select NULL a", R"([{"a":""}])"},
      {"password masked", "select 'x' password", R"([{"password":"******"}])"},
      {"NULL password masked", "select NULL password", R"([{"password":"******"}])"},
      {"PASSWORD kept", "select 'x' PASSWORD", R"([{"PASSWORD":"x"}])"},
      {"passwords kept", "select 'x' passwords", R"([{"passwords":"x"}])"},
      {"later duplicate wins", "select 1 a, 2 a", R"([{"a":"2"}])"},
      {"keys sorted", "select 1 b, 2 a, 3 c", R"([{"a":"2","b":"1","c":"3"}])"},
      {"no rows", "select * from t_user where id < 0", "[]"},
      {"table rows", "select id, name, password, note from t_user order by id",
       R"([{"id":"1","name":"alice","note":"","password":"******"},{"id":"2","name":"bob","note":"x","password":"******"}])"},
      {"utf8mb4", "select '数据库 😀' a", R"([{"a":"数据库 😀"}])"},
      {"values as sent", "select 1.50 d, cast('2024-01-02 03:04:05' as datetime) t, x'414243' b",
       R"([{"b":"ABC","d":"1.50","t":"2024-01-02 03:04:05"}])"},
      {"trailing semicolon", "select 1 a;", R"([{"a":"1"}])"},
  };
  const auto inst = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rowsJson(inst->SelectData(c.sql)), c.json);
  }
}

/// Refusals and database errors come back as the error text, and change nothing.
TEST_F(DbInstanceTest, SelectDataErrors) {
  struct Case {
    const char* name;
    const char* sql;
    const char* errPart;
  };
  const Case cases[] = {
      {"not a select", "update t_user set name = 'x'", "该sql非查询语句"},
      {"mixed case", "Select 1", "该sql非查询语句"},
      {"tab first", "\tselect 1", "该sql非查询语句"},
      {"further letters", "selectx 1", "Error 1064"},
      {"second statement", "select 1; update t_user set name = 'x'", "Error 1064"},
      {"missing table", "select * from nope", "Error 1146"},
      {"select for update", "select * from t_user where id = 1 for update", "READ ONLY"},
      {"writing function", "select bump()", "READ ONLY"},
  };
  const auto inst = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = inst->SelectData(c.sql);
    EXPECT_NE(r.Err.find(c.errPart), std::string::npos) << r.Err;
    EXPECT_TRUE(r.Rows.empty());
  }
  EXPECT_EQ(env_.Value("select group_concat(name order by id) from t_user"), "alice,bob");
  EXPECT_EQ(env_.Value("select count(*) from audit"), "0");
}

/// Exec runs writes, outside the read-only rule; its errors come back as text.
TEST_F(DbInstanceTest, ExecWrites) {
  const auto inst = open();
  const auto r = inst->Exec("insert into audit values (5), (6)");
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.RowsAffected, 2);
  EXPECT_EQ(inst->Exec("select bump()").Err, "");
  EXPECT_EQ(env_.Value("select count(*) from audit"), "3");
  EXPECT_NE(inst->Exec("insert into nope values (1)").Err.find("Error 1146"), std::string::npos);
  // The read rules still hold on the same pool afterwards.
  EXPECT_NE(inst->SelectData("select bump()").Err.find("READ ONLY"), std::string::npos);
  EXPECT_EQ(env_.Value("select count(*) from audit"), "3");
}

std::string rowsText(const db::SelectJsonResult& r) { return r.Err.empty() ? r.Json.Str() : "error: " + r.Err; }

/// The rows written as text while they arrive are the text of SelectData's rows,
/// refusals and errors included.
TEST_F(DbInstanceTest, SelectJsonIsTheTextOfSelectData) {
  const char* sqls[] = {
      "select 1 b, 2 a, 1 b, NULL c",
      "select 'x' password, NULL password, 'y' PASSWORD",
      "select id, name, password, note from t_user order by id",
      "select * from t_user where id < 0",
      "select '数据库 😀' a, x'ff41' bad, 'q\"\\\n' esc",
      "select seq, seq * 2 d from seq_1_to_3000",
      "update t_user set name = 'x'",
      "select * from nope",
      "select bump()",
  };
  const auto inst = open();
  for (const char* sql : sqls) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(rowsText(inst->SelectJson(sql)), rowsJson(inst->SelectData(sql)));
  }
  EXPECT_EQ(env_.Value("select count(*) from audit"), "0");
  EXPECT_EQ(rowsText(inst->SelectJson("select 'x' password, 1 a")), R"([{"a":"1","password":"******"}])");
}

/// The row limit holds for the text form too.
TEST_F(DbInstanceTest, SelectJsonMaxRows) {
  const auto inst = open({.MaxRows = 3, .TimeoutSeconds = 30});
  EXPECT_EQ(rowsText(inst->SelectJson("select seq from seq_1_to_3")), R"([{"seq":"1"},{"seq":"2"},{"seq":"3"}])");
  try {
    inst->SelectJson("select seq from seq_1_to_4");
    ADD_FAILURE() << "no error beyond the limit";
  } catch (const biz::BizError& e) {
    EXPECT_EQ(e.Error(), "查询结果超过 3 行的上限");
  }
  EXPECT_EQ(rowsText(inst->SelectJson("select 1 a")), R"([{"a":"1"}])");
}

/// More rows than the limit fail the request naming the limit; the instance keeps working.
TEST_F(DbInstanceTest, MaxRows) {
  const auto inst = open({.MaxRows = 3, .TimeoutSeconds = 30});
  EXPECT_EQ(rowsJson(inst->SelectData("select seq from seq_1_to_3")), R"([{"seq":"1"},{"seq":"2"},{"seq":"3"}])");
  for (const char* sql : {"select seq from seq_1_to_4", "select seq from seq_1_to_50000000"}) {
    SCOPED_TRACE(sql);
    try {
      inst->SelectData(sql);
      ADD_FAILURE() << "no error beyond the limit";
    } catch (const biz::BizError& e) {
      EXPECT_EQ(e.Error(), "查询结果超过 3 行的上限");
    }
    EXPECT_EQ(rowsJson(inst->SelectData("select 1 a")), R"([{"a":"1"}])");
  }
  // The connections cut off in the middle of their results are gone; one idle one remains.
  EXPECT_EQ(env_.WaitForConnections(1), 1);
}

/// A statement is ended by the server after the time limit: a sleep, and a wait for a table lock.
TEST_F(DbInstanceTest, StatementTimeLimit) {
  const auto inst = open({.MaxRows = 100, .TimeoutSeconds = 1});
  auto r = inst->SelectData("select sleep(30)");
  EXPECT_NE(r.Err.find("max_statement_time exceeded"), std::string::npos) << rowsJson(r);

  env_.Exec("LOCK TABLES t_user WRITE");
  r = inst->SelectData("select * from t_user");
  env_.Exec("UNLOCK TABLES");
  EXPECT_NE(r.Err.find("max_statement_time exceeded"), std::string::npos) << rowsJson(r);

  EXPECT_EQ(rowsJson(inst->SelectData("select count(*) n from t_user")), R"([{"n":"2"}])");
}

TEST_F(DbInstanceTest, TableMetadata) {
  const auto tables = open()->GetTableMetedatas();
  ASSERT_TRUE(tables.has_value());
  ASSERT_EQ(tables->size(), 2u);
  const auto& user = (*tables)[0].at("tableName") == "t_user" ? (*tables)[0] : (*tables)[1];
  EXPECT_EQ(user.at("tableName"), "t_user");
  EXPECT_EQ(user.at("tableComment"), "用户表");
  EXPECT_EQ(user.at("engine"), "InnoDB");
  EXPECT_FALSE(user.at("createTime").empty());
  EXPECT_EQ(user.size(), 4u);
}

/// Columns in their order; the table name is a value, so a quote is looked up literally.
TEST_F(DbInstanceTest, ColumnMetadata) {
  const auto inst = open();
  const auto columns = inst->GetColumnMetadatas("t_user");
  ASSERT_TRUE(columns.has_value());
  EXPECT_EQ(utils::ToJsonText(*columns),
            R"j([{"columnComment":"user id","columnKey":"PRI","columnName":"id","columnType":"int(11)","extra":"auto_increment"},)j"
            R"j({"columnComment":"姓名","columnKey":"","columnName":"name","columnType":"varchar(32)","extra":""},)j"
            R"j({"columnComment":"","columnKey":"","columnName":"password","columnType":"varchar(64)","extra":""},)j"
            R"j({"columnComment":"","columnKey":"","columnName":"note","columnType":"varchar(64)","extra":""}])j");
  for (const char* name : {"t_user' OR '1'='1", "nope", ""}) {
    SCOPED_TRACE(name);
    const auto none = inst->GetColumnMetadatas(name);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
  }
}

/// The metadata written as text is the text of the metadata rows; a failed read is none.
TEST_F(DbInstanceTest, MetadataText) {
  const auto inst = open();
  const auto tables = inst->TableMetadataJson();
  ASSERT_TRUE(tables.has_value());
  EXPECT_EQ(tables->Str(), utils::ToJsonText(*inst->GetTableMetedatas()));
  for (const char* name : {"t_user", "t_user' OR '1'='1"}) {
    SCOPED_TRACE(name);
    const auto columns = inst->ColumnMetadataJson(name);
    ASSERT_TRUE(columns.has_value());
    EXPECT_EQ(columns->Str(), utils::ToJsonText(*inst->GetColumnMetadatas(name)));
  }
  EXPECT_EQ(inst->ColumnMetadataJson("nope")->Str(), "[]");
  inst->Close();
  EXPECT_FALSE(inst->TableMetadataJson().has_value());
  EXPECT_FALSE(inst->ColumnMetadataJson("t_user").has_value());
}

/// A failing metadata query yields no result rather than an error.
TEST_F(DbInstanceTest, MetadataOfAClosedInstance) {
  const auto inst = open();
  inst->Close();
  EXPECT_EQ(inst->GetTableMetedatas(), std::nullopt);
  EXPECT_EQ(inst->GetColumnMetadatas("t_user"), std::nullopt);
  EXPECT_EQ(inst->SelectData("select 1").Err, "sql: database is closed");
}

/// A wrong password is reported with the server's text, never with the password.
TEST_F(DbInstanceTest, WrongPassword) {
  auto record = env_.Record(nextId());
  record.Password = "wrong-" + record.Password;
  try {
    db::GetDbInstance(record.Id, [&](std::uint64_t) { return std::optional(record); });
    ADD_FAILURE() << "opened with a wrong password";
  } catch (const biz::BizError& e) {
    EXPECT_TRUE(e.Error().starts_with("数据库连接失败: Error 1045 (28000): Access denied for user")) << e.Error();
    EXPECT_EQ(e.Error().find(record.Password), std::string::npos);
  }
  // Nothing was cached: the next request reads the record again.
  int loads = 0;
  record.Password = env_.Record(0).Password;
  const auto inst = db::GetDbInstance(record.Id, [&](std::uint64_t) {
    ++loads;
    return std::optional(record);
  });
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(inst->Id, record.Id);
  EXPECT_EQ(inst->Type, "mysql");
}

/// Network "unix" takes the host as the socket path: the server then sees the account as @localhost.
TEST_F(DbInstanceTest, UnixSocketNetwork) {
  auto record = env_.Record(0);
  record.Network = "unix";
  record.Host = env_.Dir() + "/mysqld.sock";
  try {
    db::GetDbInstance(0, [&](std::uint64_t) { return std::optional(record); });
    ADD_FAILURE() << "the test account exists only for 127.0.0.1";
  } catch (const biz::BizError& e) {
    EXPECT_NE(e.Error().find("Access denied for user '" + record.Username + "'@'localhost'"), std::string::npos)
        << e.Error();
  }
}

/// One instance per id until Close; id 0 opens a fresh uncached one every time.
TEST_F(DbInstanceTest, CachingById) {
  const auto record = env_.Record(nextId());
  int loads = 0;
  const db::DbInfoLoader loader = [&](std::uint64_t id) {
    ++loads;
    EXPECT_EQ(id, record.Id);
    return std::optional(record);
  };
  const auto a = db::GetDbInstance(record.Id, loader);
  const auto b = db::GetDbInstance(record.Id, loader);
  EXPECT_EQ(a, b);
  EXPECT_EQ(loads, 1);
  a->Close();
  const auto c = db::GetDbInstance(record.Id, loader);
  EXPECT_NE(c, a);
  EXPECT_EQ(loads, 2);

  int zeroLoads = 0;
  const db::DbInfoLoader zero = [&](std::uint64_t id) {
    ++zeroLoads;
    EXPECT_EQ(id, 0u);
    return std::optional(record);
  };
  const auto z1 = db::GetDbInstance(0, zero);
  const auto z2 = db::GetDbInstance(0, zero);
  EXPECT_NE(z1, z2);
  EXPECT_EQ(zeroLoads, 2);
  EXPECT_EQ(z1->Id, 0u);
}

/// A pooled connection killed on the server is dropped and the next query runs on a new one.
TEST_F(DbInstanceTest, BrokenConnectionReplaced) {
  const auto inst = open();
  const auto first = rowsJson(inst->SelectData("select connection_id() id"));
  const auto pooled = env_.Processes();
  ASSERT_EQ(pooled.size(), 1u);
  env_.Exec("KILL CONNECTION " + pooled[0][0].value());
  EXPECT_EQ(env_.WaitForConnections(0), 0);
  const auto second = rowsJson(inst->SelectData("select connection_id() id"));
  EXPECT_TRUE(second.starts_with(R"([{"id":")")) << second;
  EXPECT_NE(second, first);

  // Killed in the middle of a statement: the error comes back, the next query succeeds.
  std::thread killer([&] {
    for (;;) {
      for (const auto& p : env_.Processes()) {
        if (p.size() > 7 && p[7].value_or("").find("sleep(20)") != std::string::npos) {
          env_.Exec("KILL CONNECTION " + p[0].value());
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto killed = inst->SelectData("select sleep(20)");
  killer.join();
  EXPECT_NE(killed.Err, "") << rowsJson(killed);
  EXPECT_EQ(rowsJson(inst->SelectData("select 1 a")), R"([{"a":"1"}])");
}

/// Pool rules on a controllable clock: reuse while young, replace at 100 s, keep one idle.
TEST_F(DbInstanceTest, PoolLifetimeAndIdleLimit) {
  std::atomic<std::int64_t> seconds{0};
  const auto start = std::chrono::steady_clock::now();
  auto settings = db::PoolSettings(connParams());
  settings.Now = [&] { return start + std::chrono::seconds(seconds.load()); };
  db::ConnPool pool(std::move(settings));
  const auto connectionId = [&] {
    auto c = pool.Acquire();
    return testsupport::QueryRows(*c, "select connection_id()").at(0).at(0).value();
  };
  const auto first = connectionId();
  seconds = 99;
  EXPECT_EQ(connectionId(), first);
  seconds = 100;
  const auto second = connectionId();
  EXPECT_NE(second, first);
  EXPECT_EQ(env_.WaitForConnections(1), 1);

  {
    auto a = pool.Acquire();
    auto b = pool.Acquire();
    auto c = pool.Acquire();
    EXPECT_EQ(env_.OpenConnections(), 3);
  }
  EXPECT_EQ(env_.WaitForConnections(1), 1);

  // A connection that reaches its age while on loan is closed when it comes back.
  {
    auto c = pool.Acquire();
    seconds = 300;
  }
  EXPECT_EQ(env_.WaitForConnections(0), 0);
}

/// Connections beyond the idle limit are reused within their grace, and closed
/// after it (at once without one); one idle connection stays.
TEST_F(DbInstanceTest, IdleGrace) {
  using namespace std::chrono_literals;
  // The connection ids of three connections on loan at once.
  const auto threeIds = [](db::ConnPool& pool) {
    auto a = pool.Acquire();
    auto b = pool.Acquire();
    auto c = pool.Acquire();
    std::set<std::string> ids;
    for (auto* l : {&a, &b, &c}) ids.insert(testsupport::QueryRows(**l, "select connection_id()").at(0).at(0).value());
    return ids;
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    std::size_t reused;
  } cases[] = {
      {"long grace", 1h, 3},
      {"no grace", 0ms, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = db::PoolSettings(connParams());
    settings.IdleGrace = c.grace;
    db::ConnPool pool(std::move(settings));
    const auto first = threeIds(pool);
    const auto second = threeIds(pool);
    std::vector<std::string> both;
    std::set_intersection(first.begin(), first.end(), second.begin(), second.end(), std::back_inserter(both));
    EXPECT_EQ(both.size(), c.reused);
  }
  EXPECT_EQ(env_.WaitForConnections(0), 0);
  auto settings = db::PoolSettings(connParams());
  settings.IdleGrace = 50ms;
  db::ConnPool pool(std::move(settings));
  EXPECT_EQ(threeIds(pool).size(), 3u);
  EXPECT_EQ(env_.WaitForConnections(1), 1);
}

}  // namespace

namespace {

/// A connection comes back from its lease as Open left it: the named lock,
/// the variable and the session settings of the last caller are gone, while
/// the same connection keeps its character set and statement time limit.
TEST_F(DbInstanceTest, ReturnedConnectionIsReset) {
  auto params = connParams();
  params.StatementTimeoutSeconds = 7;
  db::ConnPool pool(db::PoolSettings(params));
  const std::string lock = "'" + env_.Schema() + "_lock'";
  const auto state = "select connection_id(), is_used_lock(" + lock + "), @v, @@session.max_statement_time, "
                     "@@character_set_client, @@character_set_results, '资源'";
  std::string firstId;
  {
    auto c = pool.Acquire();
    c->Exec("SET @v = 1, SESSION max_statement_time = 0, NAMES latin1");
    EXPECT_EQ(testsupport::QueryRows(*c, "select get_lock(" + lock + ", 0)").at(0).at(0), "1");
    firstId = testsupport::QueryRows(*c, "select connection_id()").at(0).at(0).value();
  }
  // Another session can take the lock at once.
  EXPECT_EQ(env_.Value("select get_lock(" + lock + ", 0)"), "1");
  EXPECT_EQ(env_.Value("select release_lock(" + lock + ")"), "1");
  auto c = pool.Acquire();
  const auto row = testsupport::QueryRows(*c, state).at(0);
  EXPECT_EQ(row, (testsupport::SqlRow{firstId, std::nullopt, std::nullopt, "7.000000", "utf8mb4", "utf8mb4", "资源"}));
}

}  // namespace
