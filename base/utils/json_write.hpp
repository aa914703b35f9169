/*
 * Picks at compile time, from the type of the value, how its JSON text is appended, and calls
 * itself for what optionals, shared pointers, vectors, string maps and described records hold.
 * Simple values end in the helpers that AppendJson also uses, which keeps both ways of writing
 * alike. The first matching branch wins, so the order of the tests matters.
 */
#pragma once
// JSON text of records written straight from the values, without building a
// boost::json::value first: WriteJson(out, v) appends exactly the text of
// Serialize(ToJson(v)), at a fraction of the memory for large lists.
#include "base/utils/json.hpp"

#include <string>
#include <string_view>
#include <type_traits>

namespace utils {

template <class T>
void WriteJson(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, boost::json::value>) {
    AppendJson(out, v);
  } else if constexpr (std::is_same_v<U, bool>) {
    // bool is an integral type too; tested after the integers, true would come out as 1.
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    AppendJsonNumber(out, static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    AppendJsonNumber(out, static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<U, float>) {
    // A plain widening of 0.1f would be written as 0.10000000149011612.
    AppendJsonNumber(out, FloatAsDecimal(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendJsonNumber(out, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    AppendJsonString(out, std::string_view(v));
  } else if constexpr (std::is_same_v<U, TimePoint>) {
    AppendJsonString(out, FormatTime(v));
  } else if constexpr (IsOptional<U>::value || IsSharedPtr<U>::value) {
    if (!v) {
      out += "null";
    } else {
      WriteJson(out, *v);
    }
  } else if constexpr (IsVector<U>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      WriteJson(out, e);
    }
    out += ']';
  } else if constexpr (IsStringMap<U>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, k);
      out += ':';
      WriteJson(out, e);
    }
    out += '}';
  } else if constexpr (IsDescribed<U>) {
    out += '{';
    bool first = true;
    ForEachMember<U>([&](auto d) {
      // Hidden members leave before the comma is written, so they cause no stray separator.
      if (JsonHidden<U>::Hidden(d.name)) return;
      // The lambda is instantiated for each member's descriptor type, so each has its own static
      // key, quoted and escaped once and then reused.
      static const std::string key = [] {
        std::string quoted;
        AppendJsonString(quoted, JsonKeys<U>::Key(decltype(d)::name));
        return quoted + ':';
      }();
      if (!first) out += ',';
      first = false;
      out += key;
      WriteJson(out, v.*d.pointer);
    });
    out += '}';
  } else {
    // The condition depends on U, so it fails only when this branch is instantiated.
    static_assert(sizeof(U) == 0, "type has no JSON form");
  }
}

}  // namespace utils
