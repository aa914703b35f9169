// The editor hints and metadata routes of the database console over real HTTP
// on schemas of many tables and of long comments, under a row and a byte limit.
#include "base/ctx/token.hpp"
#include "tests/support/console_server.hpp"
#include "tests/support/db_console.hpp"
#include "tests/support/managed_db_env.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

using testsupport::ConsoleOptions;
using testsupport::ConsoleServer;
using testsupport::ManagedDbEnv;

namespace {

enum : std::uint64_t { kMany = 1, kWide = 2 };
constexpr int kTables = 150;  // two columns each: more columns than the row limit
constexpr int kWideColumns = 40;

std::string ok(const std::string& dataJson) { return R"({"code":200,"msg":"success","data":)" + dataJson + "}"; }
std::string bizErr(const std::string& msg) {
  return boost::json::serialize(boost::json::object{{"code", 400}, {"msg", msg}, {"data", nullptr}});
}
std::string tableName(int i) {
  const auto n = std::to_string(i);
  return "t_" + std::string(3 - n.size(), '0') + n;
}

class DbConsoleHints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    many_ = new ManagedDbEnv("dbhints");
    for (int i = 0; i < kTables; ++i) {
      many_->Exec("CREATE TABLE " + tableName(i) + " (id INT COMMENT 'key " + std::to_string(i) + "', name VARCHAR(8))");
    }
    many_->Exec("CREATE VIEW v_all AS SELECT id FROM t_000");
    // A view whose table is gone: listed, its columns cannot be read.
    many_->Exec("CREATE TABLE gone (n INT)");
    many_->Exec("CREATE VIEW v_broken AS SELECT n FROM gone");
    many_->Exec("DROP TABLE gone");
    wide_ = new ManagedDbEnv("dbwide");
    std::string columns;
    for (int i = 0; i < kWideColumns; ++i) {
      columns += (i > 0 ? ", c" : "c") + std::to_string(i) + " INT COMMENT '" + std::string(1000, 'c') + "'";
    }
    wide_->Exec("CREATE TABLE wide (" + columns + ")");

    ConsoleOptions o;
    o.TestRoutes = false;
    o.ExtraServerYaml = "  db-query-max-rows: 100\n  db-query-max-bytes: 40000\n";
    server_ = new ConsoleServer("dbhintsconsole", o);
    testsupport::InsertDb(server_->Schema(), many_->Record(kMany));
    testsupport::InsertDb(server_->Schema(), wide_->Record(kWide));
    token_ = ctx::SignToken(server_->JwtKey(), 7, "ops");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete wide_;
    delete many_;
  }

  static std::string get(const std::string& target) {
    return server_->Call("GET", target, "", {{"Authorization", token_}}).Body;
  }

  static ManagedDbEnv* many_;
  static ManagedDbEnv* wide_;
  static ConsoleServer* server_;
  static std::string token_;
};
ManagedDbEnv* DbConsoleHints::many_ = nullptr;
ManagedDbEnv* DbConsoleHints::wide_ = nullptr;
ConsoleServer* DbConsoleHints::server_ = nullptr;
std::string DbConsoleHints::token_;

/// Every table and view with its columns in their order, the comment in
/// brackets; a view whose columns cannot be read has none. The schema's columns
/// outnumber the row limit, each table's do not.
TEST_F(DbConsoleHints, ManyTables) {
  boost::json::object hints;
  for (int i = 0; i < kTables; ++i) {
    hints[tableName(i)] = boost::json::array{boost::json::string("id [key " + std::to_string(i) + "]"), "name"};
  }
  hints["v_all"] = boost::json::array{"id [key 0]"};  // a view column keeps its comment
  hints["v_broken"] = boost::json::array{};
  EXPECT_EQ(get("/api/dbs/1/hint-tables"), ok(boost::json::serialize(hints)));
}

/// The limits on the metadata routes: rows for the tables, bytes for the columns and hints.
TEST_F(DbConsoleHints, MetadataLimits) {
  struct Case {
    const char* name;
    std::string target;
    std::string body;  // the whole answer, or "" for a success
  } cases[] = {
      {"tables beyond the row limit", "/api/dbs/1/t-metadata", bizErr("查询结果超过 100 行的上限")},
      {"columns of one table", "/api/dbs/1/c-metadata?tableName=t_007",
       ok(R"j([{"columnComment":"key 7","columnKey":"","columnName":"id","columnType":"int(11)","extra":""},)j"
          R"j({"columnComment":"","columnKey":"","columnName":"name","columnType":"varchar(8)","extra":""}])j")},
      {"tables under the byte limit", "/api/dbs/2/t-metadata", ""},
      {"columns beyond the byte limit", "/api/dbs/2/c-metadata?tableName=wide", bizErr("查询结果超过 40000 字节的上限")},
      {"hints beyond the byte limit", "/api/dbs/2/hint-tables", bizErr("查询结果超过 40000 字节的上限")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = get(c.target);
    if (c.body.empty()) {
      EXPECT_EQ(boost::json::parse(body).at("msg"), "success") << body;
    } else {
      EXPECT_EQ(body, c.body);
    }
  }
}

}  // namespace
