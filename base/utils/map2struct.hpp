#pragma once
// Storing a map of loosely typed values (command output read by
// ReverStrTemplate) into the fields of a described record.
//
// A key names the field whose name is the key with its first letter (and
// every letter after a character other than a letter, digit or "_") in upper
// case, passed through Case2Camel when it holds "_": cpuRate and cpu_rate
// both name CpuRate. Keys that name no field are ignored. A dotted key
// "a.b.leaf" fills the field leaf of the record that the path a.b reaches
// (null references on the way get new records); path parts are field names
// taken as they are.
//
// Map values may be bool, any integer or floating type, std::string or
// const char*, a byte list (std::vector<char>/<unsigned char>), one raw or
// shared pointer to one of these, nullptr, or a list/map (std::vector<std::any>,
// std::vector<std::string>, AnyMap). An empty std::any leaves the field alone;
// a null pointer sets it to its zero value.
//
// Errors are answered as text (empty: none), ready for biz::ErrIsNil:
//   "to value is unaddressable", "<path>不是结构体", "%s: unsupported type: %s",
//   "cannot parse '%s' as int: %s", "cannot parse '%s' as uint: %s",
//   "cannot parse '%s' as float: %s", "cannot parse '%s', %d overflows uint",
//   "cannot parse '%s', %f overflows uint",
//   "'%s' expected type '%s', got unconvertible type '%s'".
// The first error ends the call; fields set before keep their values.
#include "base/utils/indirect.hpp"
#include "base/utils/json.hpp"

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace utils {

using AnyMap = std::map<std::string, std::any>;

namespace detail {

/// One map value as the decoders see it, after following one pointer.
struct DecodeInput {
  enum class Kind { Absent, Null, Bool, Int, Uint, Float, Text, Bytes, Nilable, Other };
  Kind kind = Kind::Absent;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;         // text or bytes
  std::string typeName;  // the value's type, for messages
};

DecodeInput inspectValue(const std::any& v);
std::string demangledName(const std::type_info& t);
std::string fieldNameOfKey(std::string_view key);
/// Moves every dotted key out of m into inner[path][leaf] (split at the last ".").
void getInnerStructMaps(AnyMap& m, std::map<std::string, AnyMap>& inner);
std::vector<std::string> splitPath(std::string_view path);

std::string decodeInt(const std::string& name, const DecodeInput& in, int bits, const std::string& type,
                      std::int64_t& out);
std::string decodeUint(const std::string& name, const DecodeInput& in, int bits, const std::string& type,
                       std::uint64_t& out);
std::string decodeFloat(const std::string& name, const DecodeInput& in, int bits, const std::string& type,
                        double& out);
std::string decodeString(const std::string& name, const DecodeInput& in, const std::string& type, std::string& out);
std::string unsupportedType(const std::string& name, const std::string& kind);
std::string notARecord(const std::string& path);

template <class T>
constexpr bool isSignedInt = std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>;
template <class T>
constexpr bool isUnsignedInt = std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>;
template <class T>
constexpr bool refersToRecord() {
  if constexpr (IsOwningRef<T>) {
    return IsDescribed<std::remove_cv_t<RefElement<T>>>;
  } else {
    return false;
  }
}
template <class T>
constexpr bool isRecordRef = refersToRecord<T>();

/// Type names in messages: bool, int8..int64, uint8..uint64, float32,
/// float64, string, *T; other types by their C++ name.
template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsRef<T>) {
    return "*" + typeName<std::remove_cv_t<RefElement<T>>>();
  } else {
    return demangledName(typeid(T));
  }
}

template <class T>
struct isStdArray : std::false_type {};
template <class T, std::size_t N>
struct isStdArray<std::array<T, N>> : std::true_type {};

/// The kind named by "unsupported type".
template <class T>
std::string kindName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (IsVector<T>::value) {
    return "slice";
  } else if constexpr (isStdArray<T>::value) {
    return "array";
  } else if constexpr (requires { typename T::mapped_type; }) {
    return "map";
  } else if constexpr (std::is_same_v<T, std::any>) {
    return "interface";
  } else if constexpr (std::is_pointer_v<T>) {
    return "ptr";
  } else if constexpr (requires { &T::operator(); }) {
    return "func";
  } else if constexpr (std::is_class_v<T>) {
    return "struct";
  } else {
    return typeName<T>();
  }
}

template <class F>
std::string decode(const std::string& name, const DecodeInput& in, F& field);

template <class F>
std::string decodePtr(const std::string& name, const DecodeInput& in, F& field) {
  using K = DecodeInput::Kind;
  if (in.kind == K::Absent || in.kind == K::Null || in.kind == K::Nilable || in.kind == K::Bytes) {
    field.reset();
    return {};
  }
  using E = std::remove_cv_t<RefElement<F>>;
  E value = field ? E(*field) : E{};
  auto err = decode(name, in, value);
  if (!err.empty()) return err;
  if (!field) EmplaceZero(field);
  *field = std::move(value);
  return {};
}

/// Stores one value into one field; name is the field name for messages.
template <class F>
std::string decode(const std::string& name, const DecodeInput& in, F& field) {
  using K = DecodeInput::Kind;
  if (in.kind == K::Absent || in.kind == K::Null) {
    if constexpr (IsOwningRef<F>) {
      field.reset();
    } else if constexpr (std::is_default_constructible_v<F> && std::is_move_assignable_v<F>) {
      field = F{};
    }
    return {};
  }
  if constexpr (isSignedInt<F>) {
    std::int64_t v = 0;
    auto err = decodeInt(name, in, sizeof(F) * 8, typeName<F>(), v);
    if (err.empty()) field = static_cast<F>(v);
    return err;
  } else if constexpr (isUnsignedInt<F>) {
    std::uint64_t v = 0;
    auto err = decodeUint(name, in, sizeof(F) * 8, typeName<F>(), v);
    if (err.empty()) field = static_cast<F>(v);
    return err;
  } else if constexpr (std::is_same_v<F, float> || std::is_same_v<F, double>) {
    double v = 0;
    auto err = decodeFloat(name, in, sizeof(F) * 8, typeName<F>(), v);
    if (err.empty()) field = static_cast<F>(v);
    return err;
  } else if constexpr (IsOwningRef<F>) {
    return decodePtr(name, in, field);
  } else if constexpr (std::is_same_v<F, std::string>) {
    return decodeString(name, in, typeName<F>(), field);
  } else {
    return unsupportedType(name, kindName<F>());
  }
}

template <class R>
std::string map2Record(AnyMap& m, R& rec);

/// The record a dotted path ends at gets the inner map: a record field in
/// place, a reference to a record (made when null) through it.
template <class F>
std::string fillInner(F& field, const std::string& path, AnyMap& inner) {
  if constexpr (isRecordRef<F>) {
    if (!field) EmplaceZero(field);
    return map2Record(inner, *field);
  } else if constexpr (IsDescribed<F>) {
    return map2Record(inner, field);
  } else {
    return notARecord(path);
  }
}

template <class R>
std::string applyPath(R& rec, const std::vector<std::string>& parts, std::size_t at, const std::string& path,
                      AnyMap& inner);

/// One step of a path walk into a field; a field that is no record ends the
/// walk without a field, which skips the path.
template <class F>
std::string walkInto(F& field, const std::vector<std::string>& parts, std::size_t at, const std::string& path,
                     AnyMap& inner) {
  if constexpr (isRecordRef<F>) {
    if (!field) EmplaceZero(field);
    return applyPath(*field, parts, at, path, inner);
  } else if constexpr (IsDescribed<F>) {
    return applyPath(field, parts, at, path, inner);
  } else {
    return {};
  }
}

template <class R>
std::string applyPath(R& rec, const std::vector<std::string>& parts, std::size_t at, const std::string& path,
                      AnyMap& inner) {
  std::string err;
  bool found = false;
  ForEachMember<R>([&](auto d) {
    if (found || parts[at] != d.name) return;
    found = true;
    auto& field = rec.*d.pointer;
    if constexpr (!std::is_const_v<std::remove_reference_t<decltype(field)>>) {
      err = at + 1 == parts.size() ? fillInner(field, path, inner) : walkInto(field, parts, at + 1, path, inner);
    }
  });
  return err;
}

template <class R>
std::string map2Record(AnyMap& m, R& rec) {
  std::map<std::string, AnyMap> inner;
  getInnerStructMaps(m, inner);
  for (auto& [path, innerMap] : inner) {
    auto err = applyPath(rec, splitPath(path), 0, path, innerMap);
    if (!err.empty()) return err;
  }
  for (const auto& [key, value] : m) {
    if (!value.has_value()) continue;
    const std::string fieldName = fieldNameOfKey(key);
    std::string err;
    bool found = false;
    ForEachMember<R>([&](auto d) {
      if (found || fieldName != d.name) return;
      found = true;
      auto& field = rec.*d.pointer;
      if constexpr (!std::is_const_v<std::remove_reference_t<decltype(field)>>) {
        err = decode(fieldName, inspectValue(value), field);
      }
    });
    if (!err.empty()) return err;
  }
  return {};
}

}  // namespace detail

/// Stores the entries of m into the record *s points to (seen through any
/// references); removes the dotted keys from m. Answers the first error's
/// text, or the empty text.
template <class S>
[[nodiscard]] std::string Map2Struct(AnyMap& m, S* s) {
  if (!s) return "to value is unaddressable";
  auto* rec = Indirect(*s);
  if (!rec) return "to value is unaddressable";
  using R = std::remove_cvref_t<decltype(*rec)>;
  static_assert(IsDescribed<R>, "Map2Struct fills described records");
  return detail::map2Record(m, *rec);
}

}  // namespace utils
