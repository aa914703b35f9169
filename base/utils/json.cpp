#include "base/utils/json.hpp"

#include "base/utils/local_time.hpp"

#include <cctype>
#include <ctime>
#include <fmt/format.h>

namespace utils {

std::string JsonKey(std::string_view memberName) {
  std::string key(memberName);
  if (!key.empty()) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  return key;
}

std::string FormatTime(TimePoint t) {
  using namespace std::chrono;
  const auto secs = time_point_cast<seconds>(t);
  auto frac = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  if (frac < 0) {
    frac += 1'000'000'000;
    --tt;
  }
  const std::tm tm = LocalTime(tt);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

std::optional<TimePoint> ParseTime(std::string_view s) {
  using namespace std::chrono;
  int Y, M, D, h, m, sec;
  int n = 0;
  const std::string str(s);
  if (std::sscanf(str.c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) != 6) return std::nullopt;
  std::size_t pos = static_cast<std::size_t>(n);
  long long nanos = 0;
  if (pos < str.size() && str[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < str.size() && std::isdigit(static_cast<unsigned char>(str[pos]))) {
      if (digits < 9) nanos = nanos * 10 + (str[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  long offset = 0;
  if (pos < str.size() && (str[pos] == 'Z' || str[pos] == 'z')) {
    ++pos;
  } else if (pos < str.size() && (str[pos] == '+' || str[pos] == '-')) {
    int oh, om;
    if (std::sscanf(str.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (str[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != str.size()) return std::nullopt;
  const auto days = sys_days(year(Y) / month(static_cast<unsigned>(M)) / day(static_cast<unsigned>(D)));
  return TimePoint(duration_cast<system_clock::duration>(days.time_since_epoch() + hours(h) + minutes(m) +
                                                         seconds(sec) - seconds(offset) + nanoseconds(nanos)));
}

const boost::json::value* FindMemberKey(const boost::json::object& o, std::string_view key) {
  if (auto it = o.find(key); it != o.end()) return &it->value();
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

}  // namespace utils
