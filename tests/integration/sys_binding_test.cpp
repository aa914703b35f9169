// Body binding on the sys routes over real HTTP: numbers that do not fit
// their field are refused with status 400 and store nothing, null leaves a
// field empty, updates of rows that do not exist are refused, a resource's
// settings keep their numbers as written, and paging reads 64-bit numbers.
#include "tests/support/sys_console.hpp"

#include <gtest/gtest.h>

using testsupport::Failure;
using testsupport::Success;
using testsupport::SysConsole;

namespace {

const std::vector<std::string> kCodes{"role:save", "resource:add", "account:saveRoles", "resource:changeStatus"};

class SysBinding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { c_ = new SysConsole("binding"); }
  static void TearDownTestSuite() {
    delete c_;
    c_ = nullptr;
  }
  void SetUp() override { c_->Reset(); }
  /// Rows of the tables the forms write to, apart from the operator's own
  /// role 9000, its grant and its resources below the parent 8999.
  static std::string Rows() {
    return c_->Scalar("SELECT CONCAT_WS('|', (SELECT COUNT(*) FROM {db}.t_role WHERE id <> 9000), "
                      "(SELECT COUNT(*) FROM {db}.t_resource WHERE pid <> 8999), "
                      "(SELECT COUNT(*) FROM {db}.t_account_role WHERE account_id <> 9000))");
  }
  static SysConsole* c_;
};
SysConsole* SysBinding::c_ = nullptr;

/// One row per field type of the forms: the bounds of the type pass the
/// binding, one past them is refused as a wrong type would be.
TEST_F(SysBinding, NumbersOutsideTheFieldTypeAreRefused) {
  const auto token = c_->Operator(kCodes);
  c_->AddAccount(1, "alice", "x");
  struct Row {
    const char* name;
    const char* target;
    std::string body;
    const char* msg;
  } rows[] = {
      {"role status (int) above", "/api/sys/roles", R"({"name":"r","status":4294967297})",
       "json: cannot unmarshal number 4294967297 into value of type int32"},
      {"role status (int) just above", "/api/sys/roles", R"({"name":"r","status":2147483648})",
       "json: cannot unmarshal number 2147483648 into value of type int32"},
      {"role status (int) below", "/api/sys/roles", R"({"name":"r","status":-2147483649})",
       "json: cannot unmarshal number -2147483649 into value of type int32"},
      {"role id (int64) above", "/api/sys/roles", R"({"name":"r","id":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into value of type int64"},
      {"role status as a fraction", "/api/sys/roles", R"({"name":"r","status":1.5})",
       "json: cannot unmarshal number into value of type integer"},
      {"resource type (int) above", "/api/sys/resources", R"({"code":"c","type":2147483648})",
       "json: cannot unmarshal number 2147483648 into value of type int32"},
      {"resource pid (int64) above", "/api/sys/resources", R"({"code":"c","pid":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into value of type int64"},
      {"resource weight (int64) far above", "/api/sys/resources", R"({"code":"c","weight":1e30})",
       "json: cannot unmarshal number 1e+30 into value of type int64"},
      {"account id (int64) below", "/api/sys/accounts/roles", R"({"id":-10000000000000000000,"roleIds":"1"})",
       "json: cannot unmarshal number -10000000000000000000 into value of type int64"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto res = c_->Call("POST", row.target, token, row.body);
    EXPECT_EQ(res.Status, 400);
    EXPECT_EQ(res.Body, Failure(row.msg));
    EXPECT_EQ(Rows(), "0|0|0");
  }
  // The bounds themselves bind (and then meet the rules of the route).
  EXPECT_EQ(c_->Call("POST", "/api/sys/roles", token, R"({"name":"max","status":2147483647})").Body, Success());
  EXPECT_EQ(c_->Call("POST", "/api/sys/roles", token, R"({"name":"min","status":-2147483648})").Body, Success());
  EXPECT_EQ(c_->Scalar("SELECT GROUP_CONCAT(status ORDER BY name) FROM {db}.t_role WHERE id <> 9000"),
            "2147483647,-2147483648");
}

/// null for a text, number, boolean or list field leaves it empty, as a
/// missing key does.
TEST_F(SysBinding, NullLeavesAFieldEmpty) {
  const auto token = c_->Operator(kCodes);
  EXPECT_EQ(c_->Call("POST", "/api/sys/roles", token, R"({"id":null,"name":"审计","status":null,"remark":null})").Body,
            Success());
  EXPECT_EQ(c_->Scalar("SELECT CONCAT_WS('|', status, name, remark) FROM {db}.t_role WHERE name = '审计'"), "0|审计|");
  EXPECT_EQ(c_->Call("POST", "/api/sys/resources", token,
                     R"({"pid":null,"id":null,"code":"n","name":null,"type":null,"weight":null,"meta":null})")
                .Body,
            Success());
  EXPECT_EQ(c_->Scalar("SELECT CONCAT_WS('|', pid, code, name, type, weight, meta) FROM {db}.t_resource WHERE code = 'n'"),
            "0|n||0|0|null");
  // An update with nulls keeps what is stored.
  const auto id = c_->Scalar("SELECT id FROM {db}.t_role WHERE name = '审计'");
  EXPECT_EQ(c_->Call("POST", "/api/sys/roles", token, R"({"id":)" + id + R"(,"name":null,"status":1})").Body,
            Success());
  EXPECT_EQ(c_->Scalar("SELECT CONCAT_WS('|', status, name) FROM {db}.t_role WHERE id = " + id), "1|审计");
}

/// An update whose id names no row answers an error and stores nothing.
TEST_F(SysBinding, UpdatesOfMissingRowsAreRefused) {
  const auto token = c_->Operator(kCodes);
  struct Row {
    const char* method;
    const char* target;
    const char* body;
    const char* msg;
  } rows[] = {
      {"POST", "/api/sys/roles", R"({"id":123456,"name":"x"})", "该角色不存在"},
      {"POST", "/api/sys/roles", R"({"id":-1,"name":"x"})", "该角色不存在"},
      {"POST", "/api/sys/resources", R"({"id":123456,"name":"x"})", "该资源不存在"},
      {"POST", "/api/sys/resources", R"({"id":123456,"code":"x"})", "该资源不存在"},
      {"PUT", "/api/sys/resources/123456/1", "", "该资源不存在"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.target) + " " + row.body);
    EXPECT_EQ(c_->Call(row.method, row.target, token, row.body).Body, Failure(row.msg));
    EXPECT_EQ(Rows(), "0|0|0");
  }
}

/// The settings object is stored as compact text with sorted keys and its
/// numbers written as they were sent, not re-spelt; reading hands the text back.
TEST_F(SysBinding, ResourceSettingsKeepTheirNumbers) {
  const auto token = c_->Operator(kCodes);
  ASSERT_EQ(c_->Call("POST", "/api/sys/resources", token,
                     R"({"code":"m","meta":{"w":0.5,"big":12345678901234567890,"neg":-7,"n":0,"f":1.25,)"
                     R"("tiny":0.000001,"list":[0.1,2],"o":{"z":1.5,"a":100}}})")
                .Body,
            Success());
  const std::string stored =
      R"({"big":12345678901234567890,"f":1.25,"list":[0.1,2],"n":0,"neg":-7,"o":{"a":100,"z":1.5},"tiny":0.000001,"w":0.5})";
  EXPECT_EQ(c_->Scalar("SELECT meta FROM {db}.t_resource WHERE code = 'm'"), stored);
  const auto id = c_->Scalar("SELECT id FROM {db}.t_resource WHERE code = 'm'");
  const auto res = c_->Call("GET", "/api/sys/resources/" + id, token);
  ASSERT_EQ(res.Code(), 200) << res.Body;
  EXPECT_EQ(res.Data().at("meta"), boost::json::value(stored));
}

/// Paging numbers are read at 64 bits: a page far beyond the rows is empty,
/// a size beyond 32 bits takes every row; a number beyond 64 bits is no integer.
TEST_F(SysBinding, PagingReadsSixtyFourBits) {
  const auto token = c_->Token(1, "viewer");
  for (int i = 1; i <= 3; ++i) c_->AddRole(i, "role" + std::to_string(i));
  struct Row {
    const char* query;
    std::size_t rows;
  } rows[] = {
      {"?pageNum=2147483648", 0},
      {"?pageNum=4294967297", 0},
      {"?pageNum=9223372036854775807&pageSize=9223372036854775807", 0},
      {"?pageNum=-9223372036854775808", 3},
      {"?pageSize=4294967297", 3},
      {"?pageSize=4294967296&pageNum=2", 0},
      {"?pageNum=1&pageSize=2", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    const auto res = c_->Call("GET", std::string("/api/sys/roles") + row.query, token);
    ASSERT_EQ(res.Code(), 200) << res.Body;
    EXPECT_EQ(res.Data().at("total"), 3);
    EXPECT_EQ(res.Data().at("list").as_array().size(), row.rows);
  }
  EXPECT_EQ(c_->Call("GET", "/api/sys/roles?pageNum=9223372036854775808", token).Body, Failure("query param not int"));
}

}  // namespace
