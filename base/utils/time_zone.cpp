/*
 * Works out which UTC offset a zone has at a given time, from the bytes of a TZif file. Load
 * checks the name and reads the file. FromTzif turns the bytes into a sorted table of changes and
 * passes the closing text line to parseFooter, which walks it with TzText. Offset looks in the
 * table and asks footerOffset about times after its last change; Civil and FromCivil both build on
 * Offset. The parsing checks counts, type indexes and order once, and the queries rely on that
 * without checking again.
 */
#include "base/utils/time_zone.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace utils {

namespace {

// The caller must have made sure that width bytes from at on lie inside b. Four-byte values pass
// through int32_t to keep their sign: FF FF FF FF gives -1, not 4294967295.
std::int64_t bigEndian(std::string_view b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  if (width == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return static_cast<std::int64_t>(v);
}

// Days since 1970-01-01 of a calendar date.
long daysFromCivil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return static_cast<long>(sys_days(year(y) / month(m) / day(d)).time_since_epoch().count());
}

bool isLeap(int y) { return std::chrono::year(y).is_leap(); }

// The day (days since the epoch) a rule names in year y.
long ruleDay(const TimeZone::Rule& r, int y) {
  switch (r.kind) {
    case TimeZone::Rule::Julian1:  // 1..365, February 29 never counted
      // Day 60 is March 1 in every year. A leap year has 60 days before it instead of 59, so one
      // day is added from there on: J60 is January 1 plus 59 days in 2023 and plus 60 days in
      // 2024.
      return daysFromCivil(y, 1, 1) + r.day - 1 + (isLeap(y) && r.day >= 60 ? 1 : 0);
    case TimeZone::Rule::Julian0:  // 0..365
      // February 29 counts here, so day 59 is March 1 in a common year and February 29 in a leap
      // year.
      return daysFromCivil(y, 1, 1) + r.day;
    case TimeZone::Rule::MonthWeekDay: {
      using namespace std::chrono;
      const long first = daysFromCivil(y, static_cast<unsigned>(r.month), 1);
      const int firstWeekday = static_cast<int>(weekday(sys_days(days(first))).c_encoding());
      // Both weekday numbers count Sunday as 0. The modulo gives the days from the 1st to the
      // first such weekday, and the + 7 keeps it from going negative. For M3.2.0 in 2024, March 1
      // is a Friday (5): (0 - 5 + 7) % 7 = 2, plus 7 for the second week, gives March 10.
      long d = first + (r.day - firstWeekday + 7) % 7 + 7L * (r.week - 1);
      // Week 5 can run past the month's end. For M10.5.0 in 2024 the sum is 5 + 28 = 33 days after
      // October 1; that is not below 31, so one week comes off and October 27 remains.
      const auto length = static_cast<long>(
          static_cast<unsigned>((year(y) / month(static_cast<unsigned>(r.month)) / last).day()));
      while (d >= first + length) d -= 7;  // week 5: the last such day
      return d;
    }
  }
  return 0;
}

// Reads the parts of a POSIX TZ text (the TZif footer), left to right.
class TzText {
 public:
  explicit TzText(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  // Moves on only when c is next. Otherwise the position stays, so a caller can try one character
  // after another.
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // A digit counts as well because the sign is optional. This tells a written daylight-saving
  // offset from the comma that opens the rules.
  bool peekSign() const { return i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-' || std::isdigit(static_cast<unsigned char>(s_[i_]))); }
  // A zone abbreviation: letters, or anything in angle brackets.
  bool name() {
    if (eat('<')) {
      const auto close = s_.find('>', i_);
      // Unclosed and empty brackets are both refused.
      if (close == std::string_view::npos || close == i_) return false;
      i_ = close + 1;
      return true;
    }
    const auto from = i_;
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ - from >= 3;
  }
  // Stops after four digits, so the value stays at 9999 or below and cannot overflow; a fifth
  // digit is left unread. Without a digit the result is empty and the position unchanged.
  std::optional<long> number() {
    long n = 0;
    const auto from = i_;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_])) && i_ - from < 4) n = n * 10 + (s_[i_++] - '0');
    if (i_ == from) return std::nullopt;
    return n;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  std::optional<long> time() {
    // The comma expression skips an optional plus and yields 1 either way. The sign covers the
    // whole time: -3:30 gives -(10800 + 1800) = -12600.
    const long sign = eat('-') ? -1 : (eat('+'), 1);
    const auto h = number();
    if (!h) return std::nullopt;
    long secs = *h * 3600;
    if (eat(':')) {
      const auto m = number();
      if (!m) return std::nullopt;
      secs += *m * 60;
      if (eat(':')) {
        const auto sec = number();
        if (!sec) return std::nullopt;
        secs += *sec;
      }
    }
    return sign * secs;
  }
  std::optional<TimeZone::Rule> rule() {
    TimeZone::Rule r;
    if (eat('M')) {
      const auto m = number();
      if (!m || !eat('.')) return std::nullopt;
      const auto w = number();
      if (!w || !eat('.')) return std::nullopt;
      const auto d = number();
      // ruleDay uses month, week and day without checking them again, so their ranges are settled
      // here.
      if (!d || *m < 1 || *m > 12 || *w < 1 || *w > 5 || *d > 6) return std::nullopt;
      r.month = static_cast<int>(*m);
      r.week = static_cast<int>(*w);
      r.day = static_cast<int>(*d);
    } else {
      // A text with neither M nor J is taken as a bare day number; any other letter then fails in
      // number().
      r.kind = eat('J') ? TimeZone::Rule::Julian1 : TimeZone::Rule::Julian0;
      const auto n = number();
      if (!n || *n > 365 || (r.kind == TimeZone::Rule::Julian1 && *n < 1)) return std::nullopt;
      r.day = static_cast<int>(*n);
    }
    if (eat('/')) {
      const auto t = time();
      if (!t) return std::nullopt;
      // Without this part the default of 02:00 stays. The time may be negative or longer than a
      // day, which moves the change to another date, since footerOffset simply adds the seconds.
      r.time = *t;
    }
    return r;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// Accepts a name and an offset, optionally followed by a second name, its offset and two rules. On
// failure the offsets may already be written, but hasFooter_ stays false and FromTzif drops the
// zone.
bool TimeZone::parseFooter(std::string_view tz) {
  TzText t(tz);
  if (!t.name()) return false;
  const auto standard = t.time();
  if (!standard) return false;
  stdOffset_ = -*standard;  // POSIX counts west of Greenwich
  if (t.done()) {
    hasFooter_ = true;
    return true;
  }
  if (!t.name()) return false;
  // A daylight-saving name without its own offset means one hour ahead of standard time: EST5EDT
  // gives -18000 + 3600 = -14400.
  dstOffset_ = stdOffset_ + 3600;
  if (t.peekSign()) {
    const auto dst = t.time();
    if (!dst) return false;
    dstOffset_ = -*dst;
  }
  if (!t.eat(',')) return false;
  const auto start = t.rule();
  if (!start || !t.eat(',')) return false;
  const auto end = t.rule();
  if (!end || !t.done()) return false;
  start_ = *start;
  end_ = *end;
  hasDst_ = true;
  hasFooter_ = true;
  return true;
}

long TimeZone::footerOffset(std::time_t t) const {
  if (!hasDst_) return stdOffset_;
  using namespace std::chrono;
  // The year is that of the zone's standard time, not of UTC, so that the hours around New Year
  // use the right year's rules. floor also keeps times before 1970 on the correct day.
  const int y = static_cast<int>(year_month_day(floor<days>(sys_seconds(seconds(t + stdOffset_)))).year());
  // The start is reckoned in standard time, the end in daylight-saving time.
  const std::int64_t start = ruleDay(start_, y) * 86400LL + start_.time - stdOffset_;
  // Wall-clock time minus its offset is UTC. An end at 02:00 with an offset of -14400 falls at
  // 06:00 UTC.
  const std::int64_t end = ruleDay(end_, y) * 86400LL + end_.time - dstOffset_;
  // South of the equator the start comes later in the year than the end, so daylight-saving time
  // is everything outside the stretch from end to start. The start second belongs to it, the end
  // second does not.
  const bool dst = start < end ? (t >= start && t < end) : !(t >= end && t < start);
  return dst ? dstOffset_ : stdOffset_;
}

std::shared_ptr<const TimeZone> TimeZone::FromTzif(std::string name, std::string_view b) {
  const auto bad = [&] { return TimeZoneError("unknown time zone " + name + ": not a zone file"); };
  const auto header = [&](std::size_t at, std::int64_t counts[6]) {
    if (b.size() < at + 44 || b.substr(at, 4) != "TZif") throw bad();
    for (int i = 0; i < 6; ++i) counts[i] = bigEndian(b, at + 20 + 4 * static_cast<std::size_t>(i), 4);
    for (int i = 0; i < 6; ++i)
      if (counts[i] < 0 || counts[i] > 100000) throw bad();
    return at + 44;
  };
  // counts: isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  std::int64_t c[6];
  std::size_t at = header(0, c);
  const char version = b[4];
  int timeWidth = 4;
  // Captures c by reference, so it measures the block of whichever header was read last.
  const auto blockSize = [&](int width) {
    return static_cast<std::size_t>(c[3] * width + c[3] + c[4] * 6 + c[5] + c[2] * (width + 4) + c[1] + c[0]);
  };
  if (version >= '2') {  // skip the 32-bit block; the 64-bit one follows
    // The argument is computed before header overwrites c, so the first block is skipped by its
    // own counts.
    at = header(at + blockSize(4), c);
    timeWidth = 8;
  }
  // This one length check covers the table reads below. At least one type is required because
  // Offset falls back to types_.front().
  if (b.size() < at + blockSize(timeWidth) || c[4] == 0) throw bad();
  auto zone = std::make_shared<TimeZone>();
  zone->name_ = std::move(name);
  const auto timecnt = static_cast<std::size_t>(c[3]);
  const auto typecnt = static_cast<std::size_t>(c[4]);
  for (std::size_t i = 0; i < timecnt; ++i) zone->transitions_.push_back(bigEndian(b, at + i * timeWidth, timeWidth));
  at += timecnt * static_cast<std::size_t>(timeWidth);
  for (std::size_t i = 0; i < timecnt; ++i) {
    const auto type = static_cast<unsigned char>(b[at + i]);
    // Offset indexes types_ with these values unchecked, so a bad one must stop here.
    if (type >= typecnt) throw bad();
    zone->typeOf_.push_back(type);
  }
  at += timecnt;
  for (std::size_t i = 0; i < typecnt; ++i) zone->types_.push_back(Type{static_cast<long>(bigEndian(b, at + 6 * i, 4))});
  // Skips the rest of the block, so that at lands on the newline before the footer.
  at += blockSize(timeWidth) - timecnt * static_cast<std::size_t>(timeWidth) - timecnt;
  // Offset searches this table by halving, which needs ascending order.
  if (!std::is_sorted(zone->transitions_.begin(), zone->transitions_.end())) throw bad();
  if (timeWidth == 8 && at < b.size() && b[at] == '\n') {
    const auto close = b.find('\n', at + 1);
    const auto footer = b.substr(at + 1, close == std::string_view::npos ? 0 : close - at - 1);
    if (!footer.empty() && !zone->parseFooter(footer)) throw bad();
  }
  return zone;
}

std::shared_ptr<const TimeZone> TimeZone::Load(std::string_view name) {
  const std::string n(name);
  // A name is a relative path inside the zone database, nothing else.
  const bool wellFormed = !name.empty() && name.front() != '/' && name.find("..") == std::string_view::npos &&
                          std::all_of(name.begin(), name.end(), [](char ch) {
                            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '/' || ch == '_' ||
                                   ch == '-' || ch == '+';
                          });
  if (!wellFormed) throw TimeZoneError("invalid time zone name " + n);
  const char* dir = std::getenv("TZDIR");
  const std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + n;
  std::error_code ec;
  std::ifstream in;
  if (std::filesystem::is_regular_file(path, ec)) in.open(path, std::ios::binary);
  if (!in) throw TimeZoneError("unknown time zone " + n);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return FromTzif(n, bytes);
}

// Needs no zone database. With a single type and no transitions, Offset returns 0 for every time.
std::shared_ptr<const TimeZone> TimeZone::Utc() {
  static const auto utc = [] {
    auto z = std::make_shared<TimeZone>();
    z->name_ = "UTC";
    z->types_.push_back(Type{0});
    return std::shared_ptr<const TimeZone>(std::move(z));
  }();
  return utc;
}

long TimeZone::Offset(std::time_t t) const {
  if (transitions_.empty() || t < transitions_.front()) {
    if (transitions_.empty() && hasFooter_) return footerOffset(t);
    return types_.front().offset;
  }
  if (t >= transitions_.back() && hasFooter_) return footerOffset(t);
  // Finds the first change after t; the one before it is in force. With changes at 100 and 200 and
  // t = 150 it points at index 1, so typeOf_[0] applies, and t = 100 already gets the new type.
  const auto it = std::upper_bound(transitions_.begin(), transitions_.end(), static_cast<std::int64_t>(t));
  return types_[typeOf_[static_cast<std::size_t>(it - transitions_.begin() - 1)]].offset;
}

std::tm TimeZone::Civil(std::time_t t) const {
  const long offset = Offset(t);
  const std::time_t wall = t + offset;
  std::tm tm{};
  gmtime_r(&wall, &tm);
  // Must follow gmtime_r, which fills these fields for UTC.
  tm.tm_gmtoff = offset;
  tm.tm_zone = nullptr;
  return tm;
}

std::time_t TimeZone::FromCivil(const std::tm& civil) const {
  std::tm tm = civil;
  const std::time_t wall = timegm(&tm);
  // The first lookup treats the wall clock as UTC, and the second corrects the guess near a
  // change. New York, 2024-03-10 03:30: the offset at 03:30 UTC is still -5 h, giving 08:30 UTC;
  // there it is -4 h, so the result is 07:30 UTC.
  return wall - Offset(wall - Offset(wall));
}

}  // namespace utils
