// Zones read from the system's zone database agree with the C library's own
// reading of the same zones, before, inside and beyond the files' tables.
#include "base/utils/time_zone.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

/// The offset glibc gives for t with TZ set to the zone.
long referenceOffset(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

TEST(TimeZone, OffsetsMatchTheCLibraryAcrossCenturies) {
  // Northern and southern daylight saving, half and quarter hours, a zone
  // without changes, rules in angle-bracket names.
  const char* zones[] = {"Europe/Berlin",  "America/New_York", "Australia/Sydney", "Asia/Kolkata",
                         "America/St_Johns", "Asia/Shanghai",  "Pacific/Chatham",  "America/Santiago",
                         "Asia/Kathmandu", "UTC",              "Etc/GMT-14",       "Africa/Casablanca"};
  const char* saved = std::getenv("TZ");
  const std::string savedTz = saved ? saved : "";
  for (const char* name : zones) {
    SCOPED_TRACE(name);
    const auto zone = utils::TimeZone::Load(name);
    setenv("TZ", name, 1);
    tzset();
    int checked = 0;
    // 1901 to 2099 in steps that land on every hour of the day and every day
    // of the week over the years.
    for (std::time_t t = -2145916800; t < 4102444800; t += 86400 * 7 + 3600 * 5 + 61) {
      const long want = referenceOffset(t);
      ASSERT_EQ(zone->Offset(t), want) << "at " << t;
      const std::tm civil = zone->Civil(t);
      std::tm ref{};
      localtime_r(&t, &ref);
      ASSERT_EQ(civil.tm_hour, ref.tm_hour) << t;
      ASSERT_EQ(civil.tm_mday, ref.tm_mday) << t;
      // Back from the wall clock: the same time, or the other reading of a
      // repeated hour, which shows the same wall clock.
      const std::time_t back = zone->FromCivil(civil);
      const std::tm again = zone->Civil(back);
      ASSERT_EQ(again.tm_hour, civil.tm_hour) << t;
      ASSERT_EQ(again.tm_min, civil.tm_min) << t;
      ASSERT_EQ(again.tm_mday, civil.tm_mday) << t;
      ++checked;
    }
    EXPECT_GT(checked, 10000);
  }
  if (saved) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(TimeZone, NamesOutsideTheDatabaseAreRefused) {
  const char* names[] = {"", "Nowhere/City", "../../etc/passwd", "/etc/localtime", "Europe/../Europe/Berlin",
                         "Europe", "Asia/Shanghai\n", "Europe/Berlin "};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_THROW(utils::TimeZone::Load(name), utils::TimeZoneError);
  }
}

TEST(TimeZone, BrokenZoneFilesAreRefused) {
  const std::string bytes[] = {"", "TZif", std::string("TZif2") + std::string(39, '\0'), "not a zone file at all, just some text"};
  for (const auto& b : bytes) {
    SCOPED_TRACE(b.size());
    EXPECT_THROW(utils::TimeZone::FromTzif("x", b), utils::TimeZoneError);
  }
}

}  // namespace
