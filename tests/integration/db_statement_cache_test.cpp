// Statements stay prepared on their pooled connection between calls.
#include "base/model/db.hpp"
#include "base/model/sql_value.hpp"
#include "tests/support/mysql_env.hpp"
#include "tests/support/wait_for.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

// Statements the handle keeps prepared per connection.
constexpr int kKept = 64;

std::int64_t Int(const model::SqlValue& v) { return model::detail::SqlToInt(v, "value"); }

/// A counter of the connection's own session status.
std::int64_t SessionStatus(model::Db& db, const std::string& name) {
  const auto rs = db.Query("SHOW SESSION STATUS WHERE Variable_name = ?", std::vector<model::SqlValue>{name});
  if (rs.Rows.size() != 1) throw std::runtime_error("no session status " + name);
  return std::stoll(model::detail::SqlToString(rs.Rows[0][1], "Value"));
}

/// A single-connection handle, so every call uses the same session.
std::shared_ptr<model::Db> OneConnection(const testsupport::TestSchema& schema) {
  return model::Db::Open(schema.Options(1, 1));
}

/// The same statement is prepared once and then only executed, with new
/// values each time.
TEST(DbStatementCache, RepeatedStatementIsPreparedOnce) {
  testsupport::TestSchema schema("stmtcache", false);
  auto db = OneConnection(schema);
  const auto before = SessionStatus(*db, "Com_stmt_prepare");
  for (std::int64_t i = 0; i < 10; ++i) {
    const auto rs = db->Query("SELECT ? + 1", std::vector<model::SqlValue>{i});
    ASSERT_EQ(rs.Rows.size(), 1u);
    EXPECT_EQ(Int(rs.Rows[0][0]), i + 1);
  }
  // One prepare for the SELECT; the status statement itself was kept.
  EXPECT_EQ(SessionStatus(*db, "Com_stmt_prepare") - before, 1);
}

/// Beyond the bound the least recently used statements are closed on the
/// server; an evicted statement is prepared anew when it comes back.
TEST(DbStatementCache, StatementsBeyondTheBoundAreClosed) {
  testsupport::TestSchema schema("stmtcache", false);
  auto db = OneConnection(schema);
  const auto closedBefore = SessionStatus(*db, "Com_stmt_close");
  const int distinct = kKept + 36;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < distinct; ++i) {
      const auto rs = db->Query(fmt::format("SELECT {}", i));
      ASSERT_EQ(rs.Rows.size(), 1u);
      ASSERT_EQ(Int(rs.Rows[0][0]), i);
    }
  // Kept: the status statement and the distinct selects, two rounds of them;
  // everything beyond the bound was closed, the status statement included,
  // which takes one more slot when it runs again.
  EXPECT_EQ(SessionStatus(*db, "Com_stmt_close") - closedBefore, 1 + 2 * distinct - kKept + 1);
}

/// A connection the server ended while it was idle in the pool is replaced
/// before a kept statement runs on it, so the call succeeds.
TEST(DbStatementCache, ConnectionEndedByTheServerWhileIdleIsReplaced) {
  testsupport::TestSchema schema("stmtcache", false);
  auto db = OneConnection(schema);
  const auto id = Int(db->Query("SELECT CONNECTION_ID()").Rows.at(0).at(0));
  testsupport::RunSql(schema.Env(), schema.Name(), fmt::format("KILL CONNECTION {}", id));
  ASSERT_TRUE(testsupport::WaitFor([&] { return schema.Connections() == 0; }));
  std::int64_t next = 0;
  ASSERT_NO_THROW(next = Int(db->Query("SELECT CONNECTION_ID()").Rows.at(0).at(0)));
  EXPECT_NE(next, id);
  EXPECT_EQ(db->Stats().Open, 1);
}

/// Rows of a statement run with Exec are discarded, and the connection runs
/// its next statements normally.
TEST(DbStatementCache, UnreadRowsDoNotBlockTheConnection) {
  testsupport::TestSchema schema("stmtcache", false);
  auto db = OneConnection(schema);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_THROW(db->Exec("SELECT 1 UNION ALL SELECT 2"));
    const auto rs = db->Query("SELECT 1 UNION ALL SELECT 2");
    EXPECT_EQ(rs.Rows.size(), 2u);
  }
}

}  // namespace
