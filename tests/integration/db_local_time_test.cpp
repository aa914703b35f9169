// DATETIME columns hold the wall clock of the process's zone (or of the zone
// that loc names). The test runs in a zone with daylight saving time, whatever
// the machine's own zone is.
#include "base/config/config.hpp"
#include "base/model/db.hpp"
#include "tests/support/mysql_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace {

using namespace std::chrono;

// Set before main, so before the database layer first reads the zone.
const bool kBerlin = [] {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return true;
}();

TEST(DbLocalTime, TimesAreStoredAsWallClockAndReadBack) {
  ASSERT_TRUE(kBerlin);
  testsupport::TestSchema schema("local_time", false);
  schema.Run("CREATE TABLE t (id INT PRIMARY KEY, at DATETIME(6) NULL)");
  struct Row {
    const char* name;
    model::TimePoint utc;
    const char* local;  // as the server shows it
    const char* utcWall;
    const char* shanghai;
  };
  const Row rows[] = {
      {"winter", sys_days(2024y / 1 / 15) + 12h, "2024-01-15 13:00:00.000000", "2024-01-15 12:00:00.000000",
       "2024-01-15 20:00:00.000000"},
      {"summer", sys_days(2024y / 7 / 1) + 12h + microseconds(250), "2024-07-01 14:00:00.000250",
       "2024-07-01 12:00:00.000250", "2024-07-01 20:00:00.000250"},
      {"last second before the spring change", sys_days(2024y / 3 / 31) + 59min + 59s + microseconds(999999),
       "2024-03-31 01:59:59.999999", "2024-03-31 00:59:59.999999", "2024-03-31 08:59:59.999999"},
      {"first second after it", sys_days(2024y / 3 / 31) + 1h, "2024-03-31 03:00:00.000000",
       "2024-03-31 01:00:00.000000", "2024-03-31 09:00:00.000000"},
      {"before 1970", sys_days(1969y / 12 / 31) + 23h + 30min, "1970-01-01 00:30:00.000000",
       "1969-12-31 23:30:00.000000", "1970-01-01 07:30:00.000000"},
      {"summer beyond the zone table", sys_days(2100y / 7 / 1) + 12h, "2100-07-01 14:00:00.000000",
       "2100-07-01 12:00:00.000000", "2100-07-01 20:00:00.000000"},
  };
  struct Zone {
    const char* loc;  // as mysql.config writes it
    const char* Row::*wall;
  } zones[] = {{"Local", &Row::local}, {"UTC", &Row::utcWall}, {"Asia%2FShanghai", &Row::shanghai}};
  for (const auto& zone : zones) {
    auto options = schema.Options(2, 1);
    config::Mysql section;
    section.Config = std::string("loc=") + zone.loc;
    options.Zone = model::DbOptions::FromConfig(section).Zone;
    auto db = model::Db::Open(options);
    schema.Run("DELETE FROM t");
    int id = 0;
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " loc=" + zone.loc);
      const std::vector<model::SqlValue> params{model::SqlValue(std::int64_t{++id}), model::SqlValue(row.utc)};
      db->Exec("INSERT INTO t (id, at) VALUES (?, ?)", params);
      EXPECT_EQ(testsupport::QueryScalar(schema.Env(), "SELECT CAST(at AS CHAR) FROM " + schema.Name() +
                                                           ".t WHERE id = " + std::to_string(id)),
                row.*zone.wall);
      const std::vector<model::SqlValue> key{model::SqlValue(std::int64_t{id})};
      const auto rs = db->Query("SELECT at FROM t WHERE id = ?", key);
      ASSERT_EQ(rs.Rows.size(), 1u);
      EXPECT_EQ(std::get<model::TimePoint>(rs.Rows[0][0]), row.utc);
    }
  }
}

/// 02:30 happens twice on the autumn change; either reading is an hour apart at most.
TEST(DbLocalTime, RepeatedWallClockReadsAsOneOfItsTwoTimes) {
  testsupport::TestSchema schema("local_time", false);
  schema.Run("CREATE TABLE t (at DATETIME NULL); INSERT INTO t VALUES ('2024-10-27 02:30:00')");
  auto db = model::Db::Open(schema.Options());
  const auto got = std::get<model::TimePoint>(db->Query("SELECT at FROM t").Rows.at(0).at(0));
  const model::TimePoint summer = sys_days(2024y / 10 / 27) + 30min;  // 02:30 CEST
  EXPECT_TRUE(got == summer || got == summer + 1h) << duration_cast<minutes>(got - summer).count();
}

}  // namespace
