#pragma once
// Whether a value is blank (the operation log leaves blank parameters out).
//
// Blank: false, a zero number, the empty text, an empty std::any, a null
// reference, a record whose fields are all zero (a field that is an empty
// list or map counts as zero there). A list or map that exists is not blank,
// even when empty. JSON values: null, false, 0, "" and an object whose members
// are all blank are blank; an array, even an empty one, is not.
#include "base/utils/indirect.hpp"
#include "base/utils/json.hpp"

#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11.hpp>

#include <any>
#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>

namespace utils {

bool IsBlank(const boost::json::value& v);

namespace detail {

template <class T>
concept hasEmpty = requires(const T& v) { v.empty(); };

template <class T>
struct isTimePoint : std::false_type {};
template <class C, class D>
struct isTimePoint<std::chrono::time_point<C, D>> : std::true_type {};

/// Equal to the zero value of its type, compared field by field.
template <class T>
bool isZero(const T& v) {
  if constexpr (std::is_same_v<T, boost::json::value>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T(0);
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (std::is_same_v<T, std::any>) {
    return !v.has_value();
  } else if constexpr (IsRef<T>) {
    return !v;
  } else if constexpr (isTimePoint<T>::value) {
    return v.time_since_epoch().count() == 0;
  } else if constexpr (IsDescribed<T>) {
    bool zero = true;
    ForEachMember<T>([&](auto d) { zero = zero && isZero(v.*d.pointer); });
    return zero;
  } else if constexpr (hasEmpty<T>) {
    return v.empty();
  } else if constexpr (std::equality_comparable<T> && std::is_default_constructible_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}

}  // namespace detail

template <class T>
bool IsBlank(const T& v) {
  if constexpr (std::is_same_v<T, boost::json::object> || std::is_same_v<T, boost::json::array> ||
                std::is_same_v<T, boost::json::string>) {
    return IsBlank(boost::json::value(v));
  } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    return v[0] == '\0';
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return !v || *v == '\0';
  } else if constexpr (std::is_convertible_v<const T&, std::string_view> || IsDescribed<T> || !detail::hasEmpty<T>) {
    return detail::isZero(v);
  } else {
    return false;  // a list or map that exists
  }
}

}  // namespace utils
