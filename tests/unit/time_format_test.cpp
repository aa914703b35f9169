// Times in JSON, in a zone with a half-hour offset whatever the machine's own
// zone is.
#include "base/utils/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace {

using namespace std::chrono;

// Set before main, so before any conversion reads the zone.
const bool kKolkata = [] {
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  return true;
}();

TEST(TimeFormat, LocalWallClockWithFractionAndOffset) {
  ASSERT_TRUE(kKolkata);
  const auto noon = sys_days(2024y / 3 / 5) + 10h + 20min + 30s;
  struct Row {
    const char* name;
    utils::TimePoint t;
    const char* want;
  };
  const Row rows[] = {
      {"whole second", noon, "2024-03-05T15:50:30+05:30"},
      {"quarter second", noon + milliseconds(250), "2024-03-05T15:50:30.25+05:30"},
      {"one nanosecond", noon + nanoseconds(1), "2024-03-05T15:50:30.000000001+05:30"},
      {"last nanosecond", noon + nanoseconds(999'999'999), "2024-03-05T15:50:30.999999999+05:30"},
      {"before the epoch", sys_days(1970y / 1 / 1) - milliseconds(500), "1970-01-01T05:29:59.5+05:30"},
      {"new year", sys_days(2023y / 12 / 31) + 18h + 30min, "2024-01-01T00:00:00+05:30"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(utils::FormatTime(row.t), row.want);
    EXPECT_EQ(utils::ParseTime(row.want), row.t);
  }
}

}  // namespace
