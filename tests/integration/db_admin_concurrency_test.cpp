// Queries on a managed database while its record is changed back and forth:
// every query answers from one of the two settings, none fails, and once the
// changes end the last one is used.
#include "tests/support/db_console.hpp"
#include "tests/support/managed_db_env.hpp"
#include "tests/support/sys_console.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <future>
#include <vector>

using testsupport::ManagedDbEnv;
using testsupport::SysConsole;

namespace {

TEST(DbAdminConcurrency, QueriesWhileTheRecordChanges) {
  ManagedDbEnv first("dbadmpar");
  ManagedDbEnv second("dbadmpar2");
  SysConsole c("db_admin_par");
  c.Reset();
  const auto token = c.Operator({"db:save"});
  const auto rec = first.Record(0);
  const boost::json::object reg{{"name", "par"},          {"host", rec.Host},         {"port", rec.Port},
                                {"username", rec.Username}, {"password", rec.Password}, {"database", first.Schema()}};
  const auto saved = c.Call("POST", "/api/dbs", token, boost::json::serialize(reg));
  ASSERT_EQ(saved.Code(), 200) << saved.Body;
  const auto id = static_cast<std::uint64_t>(saved.Data().as_int64());
  const auto target = testsupport::SelectTarget(id, "SELECT DATABASE() AS db");

  std::atomic<bool> done{false};
  std::vector<std::future<int>> readers;
  for (int r = 0; r < 6; ++r) {
    readers.push_back(std::async(std::launch::async, [&] {
      int bad = 0;
      for (int i = 0; i < 200 && !done; ++i) {
        const auto res = c.Call("GET", target, token);
        if (res.Body.is_null() || res.Code() != 200) {
          ADD_FAILURE() << res.Body;
          ++bad;
          continue;
        }
        const auto db = std::string(res.Data().at(0).at("db").as_string());
        if (db != first.Schema() && db != second.Schema()) ++bad;
      }
      return bad;
    }));
  }
  const std::string* schemas[] = {&second.Schema(), &first.Schema()};
  for (int i = 0; i < 12; ++i) {
    const boost::json::object change{{"id", id}, {"database", *schemas[i % 2]}};
    EXPECT_EQ(c.Call("POST", "/api/dbs", token, boost::json::serialize(change)).Code(), 200);
  }
  done = true;
  for (auto& r : readers) EXPECT_EQ(r.get(), 0);
  // The last change (to the first schema) is what answers now, and the
  // second schema's connections are all closed.
  const auto res = c.Call("GET", target, token);
  ASSERT_EQ(res.Code(), 200) << res.Body;
  EXPECT_EQ(std::string(res.Data().at(0).at("db").as_string()), first.Schema());
  EXPECT_EQ(second.WaitForConnections(0), 0);
}

}  // namespace
