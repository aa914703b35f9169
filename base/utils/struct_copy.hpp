#pragma once
// Copying a record onto another by field name (request form -> entity).
//
// Records are described with BOOST_DESCRIBE_STRUCT; the fields of described
// bases count as the record's own (model::Model's Id, CreateTime, ...), base
// fields first. Fields are matched by their C++ names, so members hidden from
// JSON are copied like any other. References are the kinds of indirect.hpp.
//
// Field assignment (set):
//  - a reference target: a null source reference makes it null; otherwise it
//    gets a zero object when null and the source is written into its own
//    object (the two never share one);
//  - same type, or a std::any target: assigned whole;
//  - numeric to numeric (not bool): NumericCast (integers wrap: -1 into an
//    unsigned 64-bit id gives 18446744073709551615, 300 into 8 bits gives 44);
//  - std::string to a byte list and back;
//  - a source reference: its value, where null leaves the target unchanged;
//  - anything else (a map into a text, ...) is skipped, after a nested Copy
//    for records of other types with same-named fields.
// Raw pointer fields of a target are never written.
#include "base/utils/indirect.hpp"
#include "base/utils/json.hpp"
#include "base/utils/numeric_cast.hpp"

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace utils {

template <class To, class From>
std::string Copy(To* toValue, const From& fromValue);

namespace detail {

constexpr bool sameName(const char* a, const char* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

template <class T>
constexpr bool isNumeric = (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>;

template <class T>
constexpr bool isByteList = std::is_same_v<T, std::vector<char>> || std::is_same_v<T, std::vector<unsigned char>> ||
                            std::is_same_v<T, std::vector<std::uint8_t>>;

/// Step 3 of set: whether from converts to the target's type, and the value.
template <class To, class From>
constexpr bool converts = std::is_same_v<To, From> || std::is_same_v<To, std::any> ||
                          (isNumeric<To> && isNumeric<From>) ||
                          (std::is_same_v<To, std::string> && isByteList<From>) ||
                          (isByteList<To> && std::is_same_v<From, std::string>);

template <class To, class From>
void assignConverted(To& to, const From& from) {
  if constexpr (std::is_same_v<To, From> || std::is_same_v<To, std::any>) {
    to = from;
  } else if constexpr (isNumeric<To>) {
    to = NumericCast<To>(from);
  } else {
    to = To(from.begin(), from.end());
  }
}

template <class T>
constexpr bool isWritableField = !std::is_const_v<T> && !std::is_pointer_v<T>;

/// Assigns one field; false when the value could not be taken as it is (the
/// caller then tries a nested copy).
template <class To, class From>
bool set(To& to, const From& from) {
  if constexpr (IsOwningRef<To>) {
    if constexpr (IsRef<From>) {
      if (!from) {
        to.reset();
        return true;
      }
    }
    if (!to) EmplaceZero(to);
    return set(*to, from);
  } else if constexpr (converts<To, From> && std::is_copy_assignable_v<To>) {
    assignConverted(to, from);
    return true;
  } else if constexpr (IsRef<From>) {
    if (!from) return true;
    return set(to, *from);
  } else {
    return false;
  }
}

template <class ToRec, class FromRec>
void copyFields(ToRec& to, const FromRec& from) {
  using namespace boost::describe;
  using FromMembers = describe_members<FromRec, mod_public | mod_inherited>;
  using ToMembers = describe_members<ToRec, mod_public | mod_inherited>;
  boost::mp11::mp_for_each<FromMembers>([&](auto df) {
    boost::mp11::mp_for_each<ToMembers>([&](auto dt) {
      if constexpr (sameName(std::remove_cvref_t<decltype(df)>::name, std::remove_cvref_t<decltype(dt)>::name)) {
        auto& tf = to.*dt.pointer;
        const auto& sf = from.*df.pointer;
        if constexpr (isWritableField<std::remove_reference_t<decltype(tf)>>) {
          if (!set(tf, sf)) Copy(&tf, sf);
        }
      }
    });
  });
}

/// Appends a copy of src (a zero record when src is null) to a list target:
/// as a shared reference when the list holds those, else as a value.
template <class ToRec, class E, class A, class FromRec>
void appendCopy(std::vector<E, A>& to, const FromRec* src) {
  ToRec elem{};
  if (src) copyFields(elem, *src);
  if constexpr (std::is_convertible_v<std::shared_ptr<ToRec>, E>) {
    to.push_back(std::make_shared<ToRec>(std::move(elem)));
  } else if constexpr (std::is_convertible_v<ToRec, E>) {
    to.push_back(std::move(elem));
  }
}

/// Copy between followed (non-reference) values.
template <class To, class From>
void copyFollowed(To& to, const From& from) {
  using FromType = IndirectType<From>;
  using ToType = IndirectType<To>;
  if constexpr (!IsDescribed<FromType> && (std::is_same_v<To, From> || std::is_same_v<To, std::any>)) {
    to = from;
  } else if constexpr (!IsDescribed<FromType> || !IsDescribed<ToType>) {
    // Not records on both sides: nothing to copy.
  } else if constexpr (IsVector<To>::value) {
    if constexpr (IsVector<From>::value) {
      for (const auto& e : from) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*Indirect(e))>, FromType>) {
          appendCopy<ToType>(to, Indirect(e));
        }
      }
    } else {
      appendCopy<ToType>(to, &from);
    }
  } else if constexpr (!IsVector<From>::value) {
    copyFields(to, from);
  }
  // A list source with a single-record target copies nothing.
}

}  // namespace detail

/// Copies fromValue (a record, a reference to one, or a list of them) onto
/// *toValue (a record or a list of records or of references to records, seen
/// through any references). A list target keeps its elements and gets the
/// copies appended. Answers "copy to value is unaddressable" when the target
/// is null, the empty text otherwise; a null source changes nothing.
template <class To, class From>
std::string Copy(To* toValue, const From& fromValue) {
  if (!toValue) return "copy to value is unaddressable";
  auto* to = Indirect(*toValue);
  if (!to) return "copy to value is unaddressable";
  const auto* from = Indirect(fromValue);
  if (from) detail::copyFollowed(*to, *from);
  return {};
}

}  // namespace utils
