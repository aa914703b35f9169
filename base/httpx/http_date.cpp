/*
 * Converts between epoch seconds and the fixed-width GMT date text, keeping no state. Month and
 * day names come from the tables here, so the locale plays no part. Parsing checks length and
 * separators first, since the later steps index the text at fixed places.
 */
#include "base/httpx/http_date.hpp"

#include <array>
#include <cstdio>

namespace httpx {

namespace {

// The order matches tm_wday, where 0 is Sunday, and kMonths likewise matches tm_mon, where 0 is
// January.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The number of `width` digits at text[at], or -1.
int Digits(std::string_view text, std::size_t at, std::size_t width) {
  // The caller must ensure that at + width stays within text.
  int v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char ch = text[at + i];
    if (ch < '0' || ch > '9') return -1;
    v = v * 10 + (ch - '0');
  }
  return v;
}

}  // namespace

std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.3s, %02d %.3s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday].data(), tm.tm_mday,
                kMonths[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    return std::nullopt;
  // The day name must be a known one, in this letter case, but is not compared with the date.
  bool knownDay = false;
  for (auto d : kDays) knownDay = knownDay || d == text.substr(0, 3);
  int month = -1;
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == text.substr(8, 3)) month = static_cast<int>(i);
  const int day = Digits(text, 5, 2), year = Digits(text, 12, 4), hour = Digits(text, 17, 2),
            minute = Digits(text, 20, 2), second = Digits(text, 23, 2);
  // A -1 from Digits fails here too: the lower bounds on day and year catch it, the others have
  // their own tests.
  if (!knownDay || month < 0 || day < 1 || day > 31 || year < 1970 || hour > 23 || minute > 59 || second > 60 ||
      minute < 0 || second < 0 || hour < 0)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC and carries a second of 60 over, so 08:49:60 becomes 08:50:00.
  return timegm(&tm);
}

}  // namespace httpx
