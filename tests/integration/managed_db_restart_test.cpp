// A managed database whose server restarts: the pooled connections die with it
// and the next query runs on a new connection. Restarts the shared private
// server, so it runs on its own (RUN_SERIAL).
#include "server/devops/infrastructure/db/db.hpp"
#include "tests/support/managed_db_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(DbRestart, NextQueryAfterServerRestartSucceeds) {
  testsupport::ManagedDbEnv env("dbrestart");
  const auto record = env.Record(9001);
  const auto inst = db::GetDbInstance(record.Id, [&](std::uint64_t) { return std::optional(record); });
  ASSERT_EQ(inst->SelectData("select 1 a").Err, "");

  const std::string restart =
      std::string(KORVANE_SOURCE_DIR) + "/scripts/mariadb.sh restart '" + env.Dir() + "' >/dev/null";
  ASSERT_EQ(std::system(restart.c_str()), 0);
  env.Reconnect();

  const auto r = inst->SelectData("select 2 a");
  EXPECT_EQ(r.Err, "");
  ASSERT_EQ(r.Rows.size(), 1u);
  EXPECT_EQ(r.Rows[0].at("a"), "2");
  EXPECT_EQ(inst->Exec("create table after_restart (n int)").Err, "");
}

}  // namespace
