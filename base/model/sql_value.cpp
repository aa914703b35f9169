/*
 * Converts a fetched SqlValue to the type a member needs. Each function tries the alternative that
 * fits directly first, then the other convertible ones, and throws a DbError naming the column
 * when none applies. NULL matches no branch here, so callers must deal with it beforehand, as
 * FromSql does.
 */
#include "base/model/sql_value.hpp"

#include "base/model/db_error.hpp"

#include <charconv>
#include <fmt/format.h>

namespace model::detail {
namespace {

[[noreturn]] void cannotConvert(std::string_view column, std::string_view to) {
  throw DbError(fmt::format("column {} cannot be read as {}", column, to));
}

template <class N>
N parseNumber(const std::string& s, std::string_view column, std::string_view to) {
  N n{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be consumed: "12" parses, while "12a", " 12" and the empty text are
  // refused, as is a number out of range for N.
  if (ec != std::errc() || end != s.data() + s.size()) cannotConvert(column, to);
  return n;
}

}  // namespace

std::int64_t SqlToInt(const SqlValue& v, std::string_view column) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<std::int64_t>(*u);
  // The cast drops the fraction: 2.9 becomes 2 and -2.9 becomes -2.
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return parseNumber<std::int64_t>(*s, column, "an integer");
  cannotConvert(column, "an integer");
}

std::uint64_t SqlToUint(const SqlValue& v, std::string_view column) {
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<std::uint64_t>(*i);
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::uint64_t>(*d);
  // Text with a minus sign is refused here, since from_chars accepts none for unsigned types.
  if (const auto* s = std::get_if<std::string>(&v)) return parseNumber<std::uint64_t>(*s, column, "an unsigned integer");
  cannotConvert(column, "an unsigned integer");
}

double SqlToDouble(const SqlValue& v, std::string_view column) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*u);
  if (const auto* s = std::get_if<std::string>(&v)) return parseNumber<double>(*s, column, "a number");
  cannotConvert(column, "a number");
}

std::string SqlToString(const SqlValue& v, std::string_view column) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  // fmt writes the shortest text that reads back as the same double, so 0.1 gives "0.1", where
  // std::to_string would give "0.100000".
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  cannotConvert(column, "text");
}

TimePoint SqlToTime(const SqlValue& v, std::string_view column) {
  // Only a time point is accepted; text and numbers are not parsed as times.
  if (const auto* t = std::get_if<TimePoint>(&v)) return *t;
  cannotConvert(column, "a time");
}

}  // namespace model::detail
