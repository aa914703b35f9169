#pragma once
// One statement parameter or fetched column value, and its conversion to and
// from the member types of records: integers of every width, bool, double,
// std::string, time points and std::optional of those.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace model {

using TimePoint = std::chrono::system_clock::time_point;

/// monostate is SQL NULL.
using SqlValue = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string, TimePoint>;

namespace detail {

template <class T>
struct IsOptionalT : std::false_type {};
template <class T>
struct IsOptionalT<std::optional<T>> : std::true_type {};

// Conversions of a non-null value; they throw DbError naming the column when
// the value cannot become the member's type.
std::int64_t SqlToInt(const SqlValue& v, std::string_view column);
std::uint64_t SqlToUint(const SqlValue& v, std::string_view column);
double SqlToDouble(const SqlValue& v, std::string_view column);
std::string SqlToString(const SqlValue& v, std::string_view column);
TimePoint SqlToTime(const SqlValue& v, std::string_view column);

}  // namespace detail

template <class M>
SqlValue ToSql(const M& v) {
  using U = std::remove_cvref_t<M>;
  if constexpr (detail::IsOptionalT<U>::value) {
    return v ? ToSql(*v) : SqlValue{};
  } else if constexpr (std::is_same_v<U, bool>) {
    return std::int64_t{v ? 1 : 0};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return static_cast<std::int64_t>(v);
  } else if constexpr (std::is_integral_v<U>) {
    return static_cast<std::uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<U, TimePoint>) {
    return v;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    static_assert(sizeof(U) == 0, "type has no SQL form");
  }
}

/// Writes a fetched value into a member; NULL resets an optional and gives a
/// plain member its default value.
template <class M>
void FromSql(const SqlValue& v, M& out, std::string_view column) {
  if constexpr (detail::IsOptionalT<M>::value) {
    if (std::holds_alternative<std::monostate>(v)) {
      out.reset();
    } else {
      typename M::value_type inner{};
      FromSql(v, inner, column);
      out = std::move(inner);
    }
  } else if (std::holds_alternative<std::monostate>(v)) {
    out = M{};
  } else if constexpr (std::is_same_v<M, bool>) {
    out = detail::SqlToInt(v, column) != 0;
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    out = static_cast<M>(detail::SqlToInt(v, column));
  } else if constexpr (std::is_integral_v<M>) {
    out = static_cast<M>(detail::SqlToUint(v, column));
  } else if constexpr (std::is_floating_point_v<M>) {
    out = static_cast<M>(detail::SqlToDouble(v, column));
  } else if constexpr (std::is_same_v<M, std::string>) {
    out = detail::SqlToString(v, column);
  } else if constexpr (std::is_same_v<M, TimePoint>) {
    out = detail::SqlToTime(v, column);
  } else {
    static_assert(sizeof(M) == 0, "type has no SQL form");
  }
}

/// The empty values that a condition or an update skips: null, 0, false, the
/// empty text and the zero time. A present optional is never empty.
template <class M>
bool IsEmptyValue(const M& v) {
  if constexpr (detail::IsOptionalT<M>::value) {
    return !v.has_value();
  } else if constexpr (std::is_arithmetic_v<M>) {
    return v == M{};
  } else if constexpr (std::is_same_v<M, TimePoint>) {
    return v.time_since_epoch().count() == 0;
  } else {
    return v.empty();
  }
}

}  // namespace model
