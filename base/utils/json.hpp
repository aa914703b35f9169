#pragma once
// JSON conversion for the system's records.
//
// A record is a struct described with BOOST_DESCRIBE_STRUCT (bases included).
// Members are named in upper camel case in C++; their JSON key is the same name
// with a lower-case first letter (CreateTime -> createTime). Reading a body
// matches the exact key first, then a key equal ignoring letter case; unknown
// keys are ignored, missing keys and null values leave the member untouched
// (null empties a list, map or optional member), and a value of the wrong JSON
// type, or a number outside the member's range, fails with JsonTypeError.
//
// A record hides a member from JSON output by specialising JsonHidden, and
// names a member's key otherwise by specialising JsonKeys (deriving from
// FieldNameKeys makes the keys the member names themselves).
#include "base/utils/json_text.hpp"

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace utils {

using TimePoint = std::chrono::system_clock::time_point;

/// Members a record never writes to JSON (passwords and the like).
template <class T>
struct JsonHidden {
  static bool Hidden(std::string_view) { return false; }
};

struct JsonTypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// The JSON key of a member: the name with its first letter lowered.
std::string JsonKey(std::string_view memberName);

/// The double named by the shortest decimal text of a 32-bit float (0.01f ->
/// 0.01), so that JSON shows the number that was read, not its binary neighbour.
double FloatAsDecimal(float v);

/// The JSON key of every member of a record, members of bases included.
template <class T>
struct JsonKeys {
  static std::string Key(std::string_view memberName) { return JsonKey(memberName); }
};

/// Keys of a record that declares no key names: the member names as written
/// (Pid, Id); a body still matches them without regard to letter case.
struct FieldNameKeys {
  static std::string Key(std::string_view memberName) { return std::string(memberName); }
};

/// RFC 3339 in the local zone, with fractions only when they are non-zero.
std::string FormatTime(TimePoint t);
/// Parses RFC 3339 text (offset or Z) back to a time point.
std::optional<TimePoint> ParseTime(std::string_view s);

template <class T>
constexpr bool IsDescribed = boost::describe::has_describe_members<T>::value;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
boost::json::value ToJson(const T& v);

template <class T>
void FromJson(const boost::json::value& jv, T& out);

/// Calls f(descriptor) for every public member of a described record,
/// members of bases first.
template <class T, class F>
void ForEachMember(F&& f) {
  using namespace boost::describe;
  using Members = describe_members<T, mod_public | mod_inherited>;
  boost::mp11::mp_for_each<Members>([&](auto d) { f(d); });
}

template <class T>
boost::json::value ToJson(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, boost::json::value>) {
    return v;
  } else if constexpr (std::is_same_v<U, bool>) {
    return boost::json::value(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return boost::json::value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return boost::json::value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<U, float>) {
    return boost::json::value(FloatAsDecimal(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return boost::json::value(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return boost::json::value(std::string_view(v));
  } else if constexpr (std::is_same_v<U, TimePoint>) {
    return boost::json::value(FormatTime(v));
  } else if constexpr (IsOptional<U>::value || IsSharedPtr<U>::value) {
    if (!v) return nullptr;
    return ToJson(*v);
  } else if constexpr (IsVector<U>::value) {
    boost::json::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(ToJson(e));
    return a;
  } else if constexpr (IsStringMap<U>::value) {
    boost::json::object o;  // std::map iterates in ascending key order
    for (const auto& [k, e] : v) o.emplace(k, ToJson(e));
    return o;
  } else if constexpr (IsDescribed<U>) {
    using Members = boost::describe::describe_members<U, boost::describe::mod_public | boost::describe::mod_inherited>;
    boost::json::object o;
    o.reserve(boost::mp11::mp_size<Members>::value);
    ForEachMember<U>([&](auto d) {
      if (JsonHidden<U>::Hidden(d.name)) return;
      static const std::string key = JsonKeys<U>::Key(d.name);  // one per member
      o[key] = ToJson(v.*d.pointer);
    });
    return o;
  } else {
    static_assert(sizeof(U) == 0, "type has no JSON form");
  }
}

/// The member value of a JSON object for a record member: the exact key first,
/// then a key that equals it ignoring letter case.
const boost::json::value* FindMemberKey(const boost::json::object& o, std::string_view key);

[[noreturn]] void ThrowJsonType(std::string_view expected, const boost::json::value& got);

/// The integer of a JSON number (an integral double included) when it lies
/// within [min, max]; JsonTypeError naming `type` otherwise.
std::int64_t JsonSigned(const boost::json::value& jv, std::int64_t min, std::int64_t max, std::string_view type);
std::uint64_t JsonUnsigned(const boost::json::value& jv, std::uint64_t max, std::string_view type);

template <class U>
U JsonInteger(const boost::json::value& jv) {
  static const std::string type = (std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  if constexpr (std::is_signed_v<U>) {
    return static_cast<U>(JsonSigned(jv, std::numeric_limits<U>::min(), std::numeric_limits<U>::max(), type));
  } else {
    return static_cast<U>(JsonUnsigned(jv, std::numeric_limits<U>::max(), type));
  }
}

template <class T>
void FromJson(const boost::json::value& jv, T& out) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, boost::json::value>) {
    out = jv;
  } else if constexpr (IsOptional<U>::value) {
    if (jv.is_null()) {
      out.reset();
    } else {
      typename U::value_type inner{};
      FromJson(jv, inner);
      out = std::move(inner);
    }
  } else if constexpr (IsSharedPtr<U>::value) {
    if (jv.is_null()) {
      out.reset();
    } else {
      auto p = std::make_shared<typename U::element_type>();
      FromJson(jv, *p);
      out = std::move(p);
    }
  } else if (jv.is_null() && !IsVector<U>::value && !IsStringMap<U>::value) {
    // null leaves a plain member as it is
  } else if constexpr (std::is_same_v<U, bool>) {
    if (!jv.is_bool()) ThrowJsonType("bool", jv);
    out = jv.get_bool();
  } else if constexpr (std::is_integral_v<U>) {
    out = JsonInteger<U>(jv);
  } else if constexpr (std::is_floating_point_v<U>) {
    if (!jv.is_number()) ThrowJsonType("number", jv);
    out = static_cast<U>(jv.to_number<double>());
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (!jv.is_string()) ThrowJsonType("string", jv);
    out = std::string(jv.get_string());
  } else if constexpr (std::is_same_v<U, TimePoint>) {
    if (!jv.is_string()) ThrowJsonType("string", jv);
    auto t = ParseTime(jv.get_string());
    if (!t) throw JsonTypeError("parsing time \"" + std::string(jv.get_string()) + "\" as RFC 3339 failed");
    out = *t;
  } else if constexpr (IsVector<U>::value) {
    if (jv.is_null()) {
      out.clear();
      return;
    }
    if (!jv.is_array()) ThrowJsonType("array", jv);
    U result;
    for (const auto& e : jv.get_array()) {
      typename U::value_type item{};
      FromJson(e, item);
      result.push_back(std::move(item));
    }
    out = std::move(result);
  } else if constexpr (IsStringMap<U>::value) {
    if (jv.is_null()) {
      out.clear();
      return;
    }
    if (!jv.is_object()) ThrowJsonType("object", jv);
    U result;
    for (const auto& kv : jv.get_object()) {
      typename U::mapped_type item{};
      FromJson(kv.value(), item);
      result.emplace(std::string(kv.key()), std::move(item));
    }
    out = std::move(result);
  } else if constexpr (IsDescribed<U>) {
    if (!jv.is_object()) ThrowJsonType("object", jv);
    const auto& o = jv.get_object();
    ForEachMember<U>([&](auto d) {
      if (const auto* mv = FindMemberKey(o, JsonKeys<U>::Key(d.name))) FromJson(*mv, out.*d.pointer);
    });
  } else {
    static_assert(sizeof(U) == 0, "type has no JSON form");
  }
}

/// Serialises any value with a JSON form to compact text.
template <class T>
std::string ToJsonText(const T& v) {
  return Serialize(ToJson(v));
}

}  // namespace utils
