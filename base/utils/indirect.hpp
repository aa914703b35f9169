#pragma once
// Reference kinds of the record helpers and how to see through them.
//
// A reference is a raw pointer, std::shared_ptr, std::unique_ptr or
// std::optional: it refers to one value or is null. Owning references
// (all but raw pointers) can be given a fresh zero value.
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace utils {

template <class T>
struct RefTraits {
  static constexpr bool isRef = false;
  static constexpr bool owning = false;
};
template <class T>
struct RefTraits<T*> {
  static constexpr bool isRef = true;
  static constexpr bool owning = false;
  using element = T;
};
template <class T>
struct RefTraits<std::shared_ptr<T>> {
  static constexpr bool isRef = true;
  static constexpr bool owning = true;
  using element = T;
};
template <class T, class D>
struct RefTraits<std::unique_ptr<T, D>> {
  static constexpr bool isRef = true;
  static constexpr bool owning = true;
  using element = T;
};
template <class T>
struct RefTraits<std::optional<T>> {
  static constexpr bool isRef = true;
  static constexpr bool owning = true;
  using element = T;
};

template <class T>
constexpr bool IsRef = RefTraits<std::remove_cvref_t<T>>::isRef;
template <class T>
constexpr bool IsOwningRef = RefTraits<std::remove_cvref_t<T>>::owning;
template <class T>
using RefElement = typename RefTraits<std::remove_cvref_t<T>>::element;

template <class T>
struct IndirectTypeOf {
  using type = T;
};
template <class T>
  requires(RefTraits<T>::isRef)
struct IndirectTypeOf<T> {
  using type = typename IndirectTypeOf<std::remove_cv_t<typename RefTraits<T>::element>>::type;
};
template <class T, class A>
struct IndirectTypeOf<std::vector<T, A>> {
  using type = typename IndirectTypeOf<T>::type;
};

/// The type with every reference and list layer removed.
template <class T>
using IndirectType = typename IndirectTypeOf<std::remove_cvref_t<T>>::type;

/// A pointer to the value at the end of v's references, or null when one of
/// them is null.
template <class T>
auto Indirect(T& v) {
  if constexpr (IsRef<T>) {
    using Next = std::remove_reference_t<decltype(*v)>;
    using R = decltype(Indirect(std::declval<Next&>()));
    if (!v) return R(nullptr);
    return Indirect(*v);
  } else {
    return &v;
  }
}

/// Points an owning reference at a new zero value.
template <class R>
void EmplaceZero(R& r) {
  using E = RefElement<R>;
  if constexpr (std::is_same_v<R, std::optional<E>>) {
    r.emplace();
  } else if constexpr (std::is_same_v<R, std::shared_ptr<E>>) {
    r = std::make_shared<E>();
  } else {
    r = R(new E());
  }
}

}  // namespace utils
