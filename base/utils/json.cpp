/*
 * Holds the parts of the JSON conversion that need no templates: key names and their lookup, time
 * text in both directions, and integers checked against a range. The templates in the header call
 * these for each member or value. Bad types and ranges throw JsonTypeError, while ParseTime
 * returns an empty optional that FromJson turns into that error.
 */
#include "base/utils/json.hpp"

#include "base/utils/local_time.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <fmt/format.h>

namespace utils {

std::string JsonKey(std::string_view memberName) {
  std::string key(memberName);
  // Only the first letter changes, so "ID" becomes "iD". The cast is needed because tolower is
  // undefined for negative char values.
  if (!key.empty()) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  return key;
}

double FloatAsDecimal(float v) {
  char text[32];
  // Without a precision, to_chars writes the shortest text that reads back as the same float. 0.1f
  // widened directly would show as 0.10000000149011612; through the text "0.1" it becomes the
  // double 0.1.
  const auto end = std::to_chars(text, text + sizeof text, v).ptr;
  double d = v;
  std::from_chars(text, end, d);
  return d;
}


namespace {

// n as exactly width decimal digits (n fits).
void putDigits(char* out, long n, int width) {
  // Fills from the right, so 7 in width 2 gives "07". n must not be negative, or the characters
  // would fall below '0'.
  for (int i = width - 1; i >= 0; --i, n /= 10) out[i] = static_cast<char>('0' + n % 10);
}

// The fraction without trailing zeros (none when zero), then the offset.
std::string Suffix(long long frac, long off) {
  // Sixteen characters are just enough for the longest form, a dot with nine digits and a
  // six-character offset.
  char text[16];
  std::size_t len = 0;
  if (frac != 0) {
    text[len++] = '.';
    // The nine-digit padding keeps the leading zeros: 5,000,000 ns is ".005000000", then ".005"
    // once the trailing zeros go.
    putDigits(text + len, static_cast<long>(frac), 9);
    len += 9;
    while (text[len - 1] == '0') --len;
  }
  if (off == 0) {
    text[len++] = 'Z';
  } else {
    // The sign is taken off before dividing: an offset of -12600 seconds gives 3 hours and 30
    // minutes, written "-03:30".
    const long a = off < 0 ? -off : off;
    text[len++] = off < 0 ? '-' : '+';
    putDigits(text + len, a / 3600 % 100, 2);
    text[len + 2] = ':';
    putDigits(text + len + 3, (a % 3600) / 60, 2);
    len += 5;
  }
  return std::string(text, len);
}

}  // namespace

std::string FormatTime(TimePoint t) {
  using namespace std::chrono;
  const auto secs = time_point_cast<seconds>(t);
  auto frac = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  // The cast to seconds rounds toward zero, so times before 1970 can leave a negative fraction.
  // Half a second before the epoch gives second 0 and -500,000,000 ns, which becomes second -1 and
  // 500,000,000 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --tt;
  }
  const std::tm tm = LocalTime(tt);
  const int year = tm.tm_year + 1900;
  // putDigits below has room for exactly four year digits and no sign, so other years go through
  // fmt.
  if (year < 0 || year > 9999) return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, tm.tm_mon + 1, tm.tm_mday,
                                                  tm.tm_hour, tm.tm_min, tm.tm_sec) + Suffix(frac, tm.tm_gmtoff);
  // Written digit by digit: this runs for every time value of every answer.
  char text[19];
  putDigits(text, year, 4);
  text[4] = '-';
  putDigits(text + 5, tm.tm_mon + 1, 2);
  text[7] = '-';
  putDigits(text + 8, tm.tm_mday, 2);
  text[10] = 'T';
  putDigits(text + 11, tm.tm_hour, 2);
  text[13] = ':';
  putDigits(text + 14, tm.tm_min, 2);
  text[16] = ':';
  putDigits(text + 17, tm.tm_sec, 2);
  std::string out(text, sizeof text);
  out += Suffix(frac, tm.tm_gmtoff);
  return out;
}

std::optional<TimePoint> ParseTime(std::string_view s) {
  using namespace std::chrono;
  int Y, M, D, h, m, sec;
  int n = 0;
  // sscanf needs a terminating zero, which a string_view does not promise.
  const std::string str(s);
  // The separator and %n do not count towards the six results; n receives the position where the
  // fraction or zone begins.
  if (std::sscanf(str.c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) != 6) return std::nullopt;
  std::size_t pos = static_cast<std::size_t>(n);
  long long nanos = 0;
  if (pos < str.size() && str[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < str.size() && std::isdigit(static_cast<unsigned char>(str[pos]))) {
      // Digits past the ninth are consumed but dropped, so finer fractions are cut, not rounded.
      if (digits < 9) nanos = nanos * 10 + (str[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".25" reads as 25 and seven more zeros make it
    // 250,000,000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  long offset = 0;
  if (pos < str.size() && (str[pos] == 'Z' || str[pos] == 'z')) {
    ++pos;
  } else if (pos < str.size() && (str[pos] == '+' || str[pos] == '-')) {
    int oh, om;
    if (std::sscanf(str.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (str[pos] == '-' ? -1 : 1);
    // Steps over the sign and five characters. For "+2:00" this overshoots the end, and the length
    // check below rejects it.
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != str.size()) return std::nullopt;
  const auto days = sys_days(year(Y) / month(static_cast<unsigned>(M)) / day(static_cast<unsigned>(D)));
  // Subtracting the offset gives UTC: 10:00:00+02:00 becomes 08:00:00.
  return TimePoint(duration_cast<system_clock::duration>(days.time_since_epoch() + hours(h) + minutes(m) +
                                                         seconds(sec) - seconds(offset) + nanoseconds(nanos)));
}

const boost::json::value* FindMemberKey(const boost::json::object& o, std::string_view key) {
  if (auto it = o.find(key); it != o.end()) return &it->value();
  // If several keys differ only in case, the first in the object's order wins. The result points
  // into o and lasts only as long as that entry; null means no key matched.
  for (const auto& kv : o) {
    const auto k = kv.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    if (same) return &kv.value();
  }
  return nullptr;
}

void ThrowJsonType(std::string_view expected, const boost::json::value& got) {
  const char* kind = got.is_string()   ? "string"
                     : got.is_bool()   ? "bool"
                     : got.is_number() ? "number"
                     : got.is_array()  ? "array"
                     : got.is_object() ? "object"
                                       : "null";
  throw JsonTypeError(fmt::format("json: cannot unmarshal {} into value of type {}", kind, expected));
}

namespace {

[[noreturn]] void throwRange(const boost::json::value& jv, std::string_view type) {
  throw JsonTypeError(fmt::format("json: cannot unmarshal number {} into value of type {}", Serialize(jv), type));
}

}  // namespace

std::int64_t JsonSigned(const boost::json::value& jv, std::int64_t min, std::int64_t max, std::string_view type) {
  if (jv.is_int64()) {
    const auto v = jv.get_int64();
    if (v < min || v > max) throwRange(jv, type);
    return v;
  }
  if (jv.is_uint64()) {
    // min is not compared here, which is right only while min is not positive, as with the limits
    // JsonInteger passes.
    if (jv.get_uint64() > static_cast<std::uint64_t>(max)) throwRange(jv, type);
    return static_cast<std::int64_t>(jv.get_uint64());
  }
  if (jv.is_double()) {
    const double d = jv.get_double();
    // 3.0 passes and 3.5 does not. NaN fails here too, as it equals nothing; infinity passes and
    // is stopped by the range test below.
    if (d != std::trunc(d)) ThrowJsonType("integer", jv);
    // A double at or beyond 2^63 either way was a longer number than 64 bits
    // hold, rounded; the exact bounds arrive as integers, not doubles.
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) throwRange(jv, type);
    // The cast is defined only because d was confined to the 64-bit range first. The narrower
    // range follows: 1000.0 is refused for an 8-bit member.
    const auto v = static_cast<std::int64_t>(d);
    if (v < min || v > max) throwRange(jv, type);
    return v;
  }
  ThrowJsonType("number", jv);
}

std::uint64_t JsonUnsigned(const boost::json::value& jv, std::uint64_t max, std::string_view type) {
  if (jv.is_uint64()) {
    if (jv.get_uint64() > max) throwRange(jv, type);
    return jv.get_uint64();
  }
  if (jv.is_int64()) {
    const auto v = jv.get_int64();
    // The sign is tested before the cast, since -1 would turn into the largest 64-bit value and
    // pass for a 64-bit member.
    if (v < 0 || static_cast<std::uint64_t>(v) > max) throwRange(jv, type);
    return static_cast<std::uint64_t>(v);
  }
  if (jv.is_double()) {
    const double d = jv.get_double();
    if (d != std::trunc(d)) ThrowJsonType("integer", jv);
    // The bound is 2^64 itself, because the largest 64-bit integer has no exact double and would
    // round up to it.
    if (!(d >= 0) || d >= 18446744073709551616.0) throwRange(jv, type);
    const auto v = static_cast<std::uint64_t>(d);
    if (v > max) throwRange(jv, type);
    return v;
  }
  ThrowJsonType("number", jv);
}

}  // namespace utils
