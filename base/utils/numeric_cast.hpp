#pragma once
// Numeric conversion with defined results for every input.
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace utils {

/// static_cast between numeric types, where integers wrap to the target's
/// width. A float goes to an integer by dropping its fraction and wrapping
/// the 64-bit result; NaN gives 0 and values beyond 64 bits saturate, where a
/// plain cast would be undefined.
template <class To, class From>
To NumericCast(From v) {
  if constexpr (std::is_integral_v<To> && std::is_floating_point_v<From>) {
    const long double d = std::trunc(static_cast<long double>(v));
    if (std::isnan(d)) return To(0);
    if (d >= 0 && std::is_unsigned_v<To>) {
      if (d >= 18446744073709551616.0L) return static_cast<To>(UINT64_MAX);
      return static_cast<To>(static_cast<std::uint64_t>(d));
    }
    if (d >= 9223372036854775808.0L) return static_cast<To>(INT64_MAX);
    if (d < -9223372036854775808.0L) return static_cast<To>(INT64_MIN);
    return static_cast<To>(static_cast<std::int64_t>(d));
  } else {
    return static_cast<To>(v);
  }
}

}  // namespace utils
