/*
 * Converts cache values to tagged JSON and back. One type list drives both directions: encoding
 * picks the entry by exact C++ type, decoding by tag. The tags end up in saved streams, so
 * renaming one makes existing streams fail to load.
 */
#include "base/cache/value_codec.hpp"

#include "base/cache/timed_cache.hpp"

#include <boost/mp11.hpp>

#include <string_view>
#include <typeinfo>
#include <vector>

namespace cache {
namespace {

// A string literal cannot be a template argument, hence the named character arrays below.
template <class T, const char* Tag>
struct Saveable {
  using type = T;
  static constexpr std::string_view tag = Tag;
};

// Tags name the C++ types; long and long long stay apart although both hold
// 64 bits, so a value comes back as exactly the type it was stored as.
constexpr char kBool[] = "bool", kI8[] = "int8", kI16[] = "int16", kI32[] = "int32", kI64[] = "int64",
               kLL[] = "longlong", kU8[] = "uint8", kU16[] = "uint16", kU32[] = "uint32", kU64[] = "uint64",
               kULL[] = "ulonglong", kF32[] = "float32", kF64[] = "float64", kStr[] = "string",
               kStrs[] = "[]string";

using SaveableTypes = boost::mp11::mp_list<
    Saveable<bool, kBool>, Saveable<signed char, kI8>, Saveable<short, kI16>, Saveable<int, kI32>,
    Saveable<long, kI64>, Saveable<long long, kLL>, Saveable<unsigned char, kU8>, Saveable<unsigned short, kU16>,
    Saveable<unsigned int, kU32>, Saveable<unsigned long, kU64>, Saveable<unsigned long long, kULL>,
    Saveable<float, kF32>, Saveable<double, kF64>, Saveable<std::string, kStr>,
    Saveable<std::vector<std::string>, kStrs>>;

// Checks the JSON kind before get<T>(), which converts between number kinds: 1.5 read as int would
// silently become 1. An empty array fits the string list.
template <class T>
bool kindFits(const nlohmann::json& j) {
  if constexpr (std::is_same_v<T, bool>) {
    return j.is_boolean();
  } else if constexpr (std::is_integral_v<T>) {
    return j.is_number_integer();
  } else if constexpr (std::is_floating_point_v<T>) {
    return j.is_number();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return j.is_string();
  } else {
    if (!j.is_array()) return false;
    for (const auto& e : j)
      if (!e.is_string()) return false;
    return true;
  }
}

}  // namespace

std::optional<TaggedValue> EncodeValue(const std::any& v) {
  std::optional<TaggedValue> out;
  boost::mp11::mp_for_each<SaveableTypes>([&](auto s) {
    using T = typename decltype(s)::type;
    // An empty std::any has type void, matches no entry and so yields nothing.
    if (!out && v.type() == typeid(T)) out = TaggedValue{std::string(s.tag), nlohmann::json(std::any_cast<const T&>(v))};
  });
  return out;
}

std::any DecodeValue(const std::string& tag, const nlohmann::json& value) {
  std::any out;
  bool known = false;
  boost::mp11::mp_for_each<SaveableTypes>([&](auto s) {
    using T = typename decltype(s)::type;
    // mp_for_each cannot stop early, so `known` turns the visits after a match into no-ops.
    if (known || tag != s.tag) return;
    known = true;
    if (!kindFits<T>(value)) throw CacheError("cache: saved value of type " + tag + " has the wrong form");
    out = value.get<T>();
  });
  if (!known) throw CacheError("cache: unknown saved value type " + tag);
  return out;
}

}  // namespace cache
