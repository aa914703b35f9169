#include "base/utils/local_time.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace {

std::tm Direct(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

/// Every field equals localtime_r's, for new seconds, repeated seconds and
/// seconds that share a table slot (64 apart), in any order.
TEST(LocalTime, EqualsTheLibrarysConversion) {
  const std::time_t base = 1'711'846'799;  // around a spring clock change in many zones
  const std::time_t rows[] = {base, base + 1, base, base + 64, base, base - 64, 0, -1, base + 3600 * 24 * 180, base + 64};
  for (const auto t : rows) {
    SCOPED_TRACE(t);
    const auto got = utils::LocalTime(t);
    const auto want = Direct(t);
    EXPECT_EQ(got.tm_year, want.tm_year);
    EXPECT_EQ(got.tm_mon, want.tm_mon);
    EXPECT_EQ(got.tm_mday, want.tm_mday);
    EXPECT_EQ(got.tm_hour, want.tm_hour);
    EXPECT_EQ(got.tm_min, want.tm_min);
    EXPECT_EQ(got.tm_sec, want.tm_sec);
    EXPECT_EQ(got.tm_gmtoff, want.tm_gmtoff);
    EXPECT_EQ(got.tm_isdst, want.tm_isdst);
  }
}

}  // namespace
