/*
 * Turns the mysql configuration section into DbOptions, with malformed input reported as DbError.
 * FromConfig splits the host first, copies the plain settings, then walks the option string pair
 * by pair and hands each to applyOption. Options apply from left to right onto the defaults, so a
 * repeated key overrides the earlier value.
 */
#include "base/model/db_options.hpp"

#include "base/config/config.hpp"
#include "base/model/db_error.hpp"
#include "base/utils/time_zone.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <string_view>
#include <utility>

namespace model {
namespace {

// The whole text must be a decimal number from 1 to 65535, so "3306x" and an empty port are
// refused. host serves only the error message.
unsigned parsePort(std::string_view s, std::string_view host) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || port == 0 || port > 65535)
    throw DbError(fmt::format("invalid port in mysql host [{}]", host));
  return port;
}

// Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:3307" gives "::1" and
// 3307.
std::pair<std::string, unsigned> splitHost(std::string_view host) {
  if (host.empty()) return {"127.0.0.1", 3306};
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) throw DbError(fmt::format("invalid mysql host [{}]", host));
    const auto rest = host.substr(close + 1);
    if (rest.empty()) return {std::string(host.substr(1, close - 1)), 3306};
    if (rest.front() != ':') throw DbError(fmt::format("invalid mysql host [{}]", host));
    return {std::string(host.substr(1, close - 1)), parsePort(rest.substr(1), host)};
  }
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return {std::string(host), 3306};
  // First and last colon differ, so there are several and the port cannot be told from the
  // address.
  if (host.find(':') != colon) throw DbError(fmt::format("invalid mysql host [{}]: write IPv6 addresses in brackets", host));
  if (colon == 0) throw DbError(fmt::format("invalid mysql host [{}]", host));
  return {std::string(host.substr(0, colon)), parsePort(host.substr(colon + 1), host)};
}

// A duration in the form 1h2m3.5s / 500ms / 0; whole seconds, rounded up.
unsigned parseSeconds(std::string_view key, std::string_view text) {
  const auto bad = [&] { return DbError(fmt::format("invalid duration {}={}", key, text)); };
  // Zero is the one number accepted without a unit; "5" fails below because no unit matches.
  if (text == "0") return 0;
  if (text.empty()) throw bad();
  double total = 0;
  std::string_view rest = text;
  // Each pass takes one number and its unit: "1m30s" adds 60, then 30, giving 90.
  while (!rest.empty()) {
    double n = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || n < 0) throw bad();
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    // The first matching prefix wins, so "ms" must stand before "m"; otherwise "500ms" would be
    // read as 500 minutes followed by a stray "s".
    static constexpr std::pair<std::string_view, double> units[] = {
        {"ns", 1e-9}, {"us", 1e-6}, {"µs", 1e-6}, {"ms", 1e-3}, {"s", 1}, {"m", 60}, {"h", 3600}};
    bool matched = false;
    for (const auto& [unit, factor] : units) {
      if (rest.starts_with(unit)) {
        total += n * factor;
        rest.remove_prefix(unit.size());
        matched = true;
        break;
      }
    }
    if (!matched) throw bad();
  }
  // Rounding up keeps a short timeout from becoming 0, which means the library's default: 500ms
  // gives 1.
  const double secs = std::ceil(total);
  if (secs > std::numeric_limits<unsigned>::max()) throw bad();
  return static_cast<unsigned>(secs);
}

// %XX escapes replaced by their bytes; a malformed escape is kept as it is.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char byte = 0;
    // Both digits must be consumed: "%2F" becomes "/", while in "%2G" parsing stops after one
    // digit and the percent sign is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, byte, 16).ptr == s.data() + i + 3) {
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void applyOption(DbOptions& o, std::string_view key, std::string_view value) {
  if (key == "charset") {
    const auto first = value.substr(0, value.find(','));
    // An empty first entry leaves the default charset in place.
    if (!first.empty()) o.Charset = std::string(first);
  } else if (key == "loc") {
    const auto name = percentDecoded(value);
    if (name == "Local") {
      o.Zone = nullptr;
    } else if (name.empty() || name == "UTC") {
      // An empty loc means UTC, unlike an absent one, which leaves Zone null and so means the
      // process's own zone.
      o.Zone = utils::TimeZone::Utc();
    } else {
      try {
        o.Zone = utils::TimeZone::Load(name);
      } catch (const utils::TimeZoneError& e) {
        // Rethrown as DbError so that callers of FromConfig have one exception type to handle for
        // a bad option.
        throw DbError(fmt::format("invalid loc={}: {}", value, e.what()));
      }
    }
  } else if (key == "timeout") {
    o.ConnectTimeoutSeconds = parseSeconds(key, value);
  } else if (key == "readTimeout") {
    o.ReadTimeoutSeconds = parseSeconds(key, value);
  } else if (key == "writeTimeout") {
    o.WriteTimeoutSeconds = parseSeconds(key, value);
  }
  // parseTime and every other key: nothing to do.
}

}  // namespace

DbOptions DbOptions::FromConfig(const config::Mysql& mysql) {
  DbOptions o;
  std::tie(o.Host, o.Port) = splitHost(mysql.Host);
  o.User = mysql.Username;
  o.Password = mysql.Password;
  o.Schema = mysql.DbName;
  o.MaxOpen = static_cast<long>(mysql.MaxOpenConns);
  o.MaxIdle = static_cast<long>(mysql.MaxIdleConns);
  std::string_view rest = mysql.Config;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // Doubled or trailing ampersands are harmless.
    if (pair.empty()) continue;
    // Splits at the first equals sign, so a value may contain further ones.
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) throw DbError(fmt::format("invalid mysql config pair [{}]", pair));
    applyOption(o, pair.substr(0, eq), pair.substr(eq + 1));
  }
  return o;
}

}  // namespace model
