// Registering, changing and removing managed databases over real HTTP: the
// codes the routes demand, the connection tried before anything is stored,
// the password sealed and never answered, and the cached connections of a
// changed or removed database closed (counted on the MariaDB side).
#include "base/utils/secret_box.hpp"
#include "tests/support/db_console.hpp"
#include "tests/support/managed_db_env.hpp"
#include "tests/support/sys_console.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sstream>
#include <string>

using testsupport::Failure;
using testsupport::ManagedDbEnv;
using testsupport::SelectTarget;
using testsupport::Success;
using testsupport::SysConsole;

namespace {

// The secret key of the consoles that ConsoleServer starts.
const std::string kSecretKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

boost::json::object body(const entity::Db& d) {
  boost::json::object o{{"name", d.Name},         {"type", d.Type},         {"host", d.Host},
                        {"port", d.Port},         {"network", d.Network},   {"username", d.Username},
                        {"password", d.Password}, {"database", d.Database}};
  if (d.Id != 0) o["id"] = d.Id;
  return o;
}

class DbAdmin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    first_ = new ManagedDbEnv("dbadmin");
    second_ = new ManagedDbEnv("dbadmin2");
    c_ = new SysConsole("db_admin");
  }
  static void TearDownTestSuite() {
    delete c_;
    delete second_;
    delete first_;
  }
  void SetUp() override {
    c_->Reset();
    // DELETE keeps the ids growing: a new record never meets the cached pool
    // of an earlier test's record that the routes did not remove.
    c_->Sql("DELETE FROM t_db; DELETE FROM t_db_sql; DELETE FROM t_db_query_history; DELETE FROM t_db_saved_query;");
    token_ = c_->Operator({"db:save", "db:del", "db:query", "db:savedQuery"});
  }
  /// Removes what the test registered through the route, which closes the
  /// pools, so that the next test counts only its own connections.
  void TearDown() override {
    std::stringstream ids(c_->Scalar("SELECT GROUP_CONCAT(id SEPARATOR ' ') FROM {db}.t_db"));
    for (std::string id; ids >> id;) c_->Call("DELETE", "/api/dbs/" + id, token_);
  }
  testsupport::JsonAnswer save(const boost::json::object& o) {
    return c_->Call("POST", "/api/dbs", token_, boost::json::serialize(o));
  }
  /// Registers the database of env; gives its id.
  std::uint64_t add(const ManagedDbEnv& env) {
    const auto res = save(body(env.Record(0)));
    EXPECT_EQ(res.Code(), 200) << res.Body;
    return res.Code() == 200 ? static_cast<std::uint64_t>(res.Data().as_int64()) : 0;
  }
  /// The database a SELECT on the registered id reaches, or the error message.
  std::string currentDb(std::uint64_t id) {
    const auto res = c_->Call("GET", SelectTarget(id, "SELECT DATABASE() AS db"), token_);
    if (res.Code() != 200) return res.Msg();
    return std::string(res.Data().at(0).at("db").as_string());
  }
  std::string storedPassword(std::uint64_t id) {
    return c_->Scalar("SELECT password FROM {db}.t_db WHERE id = " + std::to_string(id));
  }
  static ManagedDbEnv* first_;
  static ManagedDbEnv* second_;
  static SysConsole* c_;
  std::string token_;
};
ManagedDbEnv* DbAdmin::first_ = nullptr;
ManagedDbEnv* DbAdmin::second_ = nullptr;
SysConsole* DbAdmin::c_ = nullptr;

/// Without a token or without the code nothing is stored or removed.
TEST_F(DbAdmin, RoutesDemandTheirCodes) {
  testsupport::InsertDb(c_->Server().Schema(), first_->Record(7));
  const auto viewer = c_->Token(5, "viewer");
  for (const auto& t : {std::string(), viewer}) {
    SCOPED_TRACE(t.empty() ? "no token" : "no code");
    EXPECT_EQ(c_->Call("POST", "/api/dbs", t, boost::json::serialize(body(first_->Record(0)))).Body,
              Failure("token error", 501));
    EXPECT_EQ(c_->Call("DELETE", "/api/dbs/7", t).Body, Failure("token error", 501));
  }
  EXPECT_EQ(c_->Scalar("SELECT GROUP_CONCAT(id) FROM {db}.t_db"), "7");
}

/// Settings the database refuses, and incomplete ones, store nothing, and
/// the trial leaves no connection behind.
TEST_F(DbAdmin, RegisterTriesTheConnectionFirst) {
  const auto with = [&](auto change) {
    auto d = first_->Record(0);
    change(d);
    return body(d);
  };
  struct Row {
    const char* name;
    boost::json::object body;
    std::string msgPrefix;
  } rows[] = {
      {"no name", with([](entity::Db& d) { d.Name = ""; }), "数据库名称不能为空"},
      {"no host", with([](entity::Db& d) { d.Host = ""; }), "数据库地址不能为空"},
      {"port 0", with([](entity::Db& d) { d.Port = 0; }), "端口号必须在1到65535之间"},
      {"port 70000", with([](entity::Db& d) { d.Port = 70000; }), "端口号必须在1到65535之间"},
      {"no user", with([](entity::Db& d) { d.Username = ""; }), "数据库用户名不能为空"},
      {"wrong password", with([](entity::Db& d) { d.Password = "wrong-pw"; }), "数据库连接失败: "},
      {"unknown schema", with([](entity::Db& d) { d.Database = "kt_no_such_schema"; }), "数据库连接失败: "},
      {"nobody listening", with([](entity::Db& d) { d.Port = 1; }), "数据库连接失败: "},
      {"other driver", with([](entity::Db& d) { d.Type = "MySQL"; }), "Open MySQL failed, err:"},
      {"change of a missing record", with([](entity::Db& d) { d.Id = 999; }), "数据库信息不存在"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto res = save(r.body);
    EXPECT_EQ(res.Code(), 400) << res.Body;
    EXPECT_TRUE(res.Msg().starts_with(r.msgPrefix)) << res.Msg();
    EXPECT_EQ(c_->Scalar("SELECT COUNT(*) FROM {db}.t_db"), "0");
  }
  EXPECT_EQ(first_->WaitForConnections(0), 0);
  EXPECT_EQ(c_->Server().Process().Stderr().find("wrong-pw"), std::string::npos);
}

/// A registered database answers SELECT; its password is stored sealed and
/// appears in no answer and no log line.
TEST_F(DbAdmin, RegisteredDatabaseAnswers) {
  auto d = first_->Record(0);
  d.Type = "";  // "mysql" when left out
  d.Network = "";
  const auto res = save(body(d));
  ASSERT_EQ(res.Code(), 200) << res.Body;
  const auto id = static_cast<std::uint64_t>(res.Data().as_int64());
  EXPECT_EQ(currentDb(id), first_->Schema());

  const auto stored = storedPassword(id);
  EXPECT_TRUE(stored.starts_with("enc:v1:")) << stored;
  EXPECT_EQ(utils::Decrypt(kSecretKey, stored), d.Password);
  EXPECT_EQ(c_->Scalar("SELECT CONCAT_WS(':', name, type, network, creator) FROM {db}.t_db WHERE id = " +
                       std::to_string(id)),
            first_->Schema() + ":mysql:tcp:operator");
  const auto list = c_->Server().Call("GET", "/api/dbs", "", {{"Authorization", token_}}).Body;
  EXPECT_NE(list.find(first_->Schema()), std::string::npos) << list;
  EXPECT_EQ(list.find(d.Password), std::string::npos);
  EXPECT_EQ(list.find("password"), std::string::npos);
  ASSERT_TRUE(c_->Server().WaitForLog("[POST=/api/dbs] : 保存数据库信息"));
  EXPECT_EQ(c_->Server().Process().Stderr().find(d.Password), std::string::npos);
}

/// A change is tried before it is stored, keeps the stored password when
/// none is given, and is used at once: the old pool is closed.
TEST_F(DbAdmin, ChangedDatabaseUsesItsNewSettings) {
  const auto id = add(*first_);
  ASSERT_EQ(currentDb(id), first_->Schema());
  ASSERT_GE(first_->OpenConnections(), 1);
  const auto sealed = storedPassword(id);

  auto change = boost::json::object{{"id", id}, {"database", second_->Schema()}, {"password", ""}};
  EXPECT_EQ(save(change).Body, Success(id));
  EXPECT_EQ(currentDb(id), second_->Schema());
  EXPECT_EQ(first_->WaitForConnections(0), 0);
  EXPECT_EQ(utils::Decrypt(kSecretKey, storedPassword(id)), utils::Decrypt(kSecretKey, sealed));

  // A change the database refuses is not stored; the pool in use stays.
  change = boost::json::object{{"id", id}, {"database", first_->Schema()}, {"password", "wrong-pw"}};
  const auto refused = save(change);
  EXPECT_TRUE(refused.Msg().starts_with("数据库连接失败: ")) << refused.Body;
  EXPECT_EQ(c_->Scalar("SELECT `database` FROM {db}.t_db WHERE id = " + std::to_string(id)), second_->Schema());
  EXPECT_EQ(currentDb(id), second_->Schema());

  // A password kept in clear by an earlier version is sealed on the next save.
  auto legacy = first_->Record(50);
  testsupport::InsertDb(c_->Server().Schema(), legacy);
  EXPECT_EQ(save(boost::json::object{{"id", 50}, {"name", "renamed"}}).Body, Success(50));
  EXPECT_TRUE(storedPassword(50).starts_with("enc:v1:"));
  EXPECT_EQ(utils::Decrypt(kSecretKey, storedPassword(50)), legacy.Password);
  EXPECT_EQ(c_->Scalar("SELECT name FROM {db}.t_db WHERE id = 50"), "renamed");
  EXPECT_EQ(currentDb(50), first_->Schema());
}

/// A removed database answers "数据库信息不存在"; its saved SQL texts, console
/// history and named statements go with it and its connections close.
TEST_F(DbAdmin, RemovedDatabaseIsGone) {
  const auto id = add(*first_);
  const auto other = add(*second_);
  ASSERT_EQ(currentDb(id), first_->Schema());
  for (const auto db : {id, other}) {
    ASSERT_EQ(c_->Call("POST", "/api/dbs/" + std::to_string(db) + "/sql", token_, R"({"sql":"select 1","type":1})")
                  .Body,
              Success());
    const auto base = "/api/dbs/" + std::to_string(db);
    ASSERT_EQ(c_->Call("POST", base + "/query", token_, R"({"sql":"SELECT 1"})").Code(), 200);
    ASSERT_EQ(c_->Call("POST", base + "/saved-queries", token_, R"({"name":"one","sql":"SELECT 1"})").Code(), 200);
  }
  EXPECT_EQ(c_->Call("DELETE", "/api/dbs/" + std::to_string(id), token_).Body, Success());
  EXPECT_EQ(c_->Scalar("SELECT GROUP_CONCAT(id) FROM {db}.t_db"), std::to_string(other));
  for (const char* table : {"t_db_sql", "t_db_query_history", "t_db_saved_query"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(c_->Scalar(std::string("SELECT GROUP_CONCAT(db_id) FROM {db}.") + table), std::to_string(other));
  }
  EXPECT_EQ(first_->WaitForConnections(0), 0);

  struct Row {
    const char* name;
    std::string method, target;
    boost::json::value expect;
  } rows[] = {
      {"select", "GET", SelectTarget(id, "SELECT 1"), Failure("数据库信息不存在")},
      {"tables", "GET", "/api/dbs/" + std::to_string(id) + "/t-metadata", Failure("数据库信息不存在")},
      {"removed again", "DELETE", "/api/dbs/" + std::to_string(id), Failure("数据库信息不存在")},
      {"not a number", "DELETE", "/api/dbs/abc", Failure("dbId错误")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(c_->Call(r.method, r.target, token_).Body, r.expect);
  }
  EXPECT_EQ(currentDb(other), second_->Schema());
  EXPECT_TRUE(c_->Server().WaitForLog("[DELETE=/api/dbs/" + std::to_string(id) + "] : 删除数据库信息"));
}

}  // namespace
