/*
 * Checks the conversion between epoch seconds and HTTP date text with fixed pairs, a round trip
 * and a list of texts the parser must refuse.
 */
#include "base/httpx/http_date.hpp"

#include <gtest/gtest.h>

/// IMF-fixdate both ways; any other form reads as nothing.
TEST(HttpDate, FormatAndParse) {
  EXPECT_EQ(httpx::FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpx::FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpx::ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), std::optional<std::time_t>(784111777));
  EXPECT_EQ(httpx::ParseHttpDate("Tue, 29 Feb 2028 23:59:59 GMT"), std::optional<std::time_t>(1835481599));
  // These reach a leap day in 2000, the last second of 2026 and the start of 2100, which needs
  // more than 32 signed bits.
  for (std::time_t t : {std::time_t(1), std::time_t(951782400), std::time_t(1798761599), std::time_t(4102444800)})
    EXPECT_EQ(httpx::ParseHttpDate(httpx::FormatHttpDate(t)), std::optional<std::time_t>(t)) << t;
  // The last text only has one space too many, so the parser must check the whole length.
  for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                          "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                          "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nox 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 24:49:37 GMT", "Sun, 00 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 19x4 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(httpx::ParseHttpDate(bad).has_value());
  }
}
