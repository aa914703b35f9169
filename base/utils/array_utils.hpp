#pragma once
// Splitting two lists into added, removed and unchanged elements.
#include <vector>

namespace utils {

template <class T>
struct ArrayDiff {
  std::vector<T> Added;      // new elements without a match in the old list
  std::vector<T> Removed;    // old elements without a match in the new list
  std::vector<T> Unchanged;  // a new element once for every old element it matched
};

/// Every old element equal to a new one leaves the old list; that new element
/// leaves the new list once (duplicates after it stay). Added and Removed keep
/// their input order; Unchanged follows the new list.
template <class T, class Eq>
ArrayDiff<T> ArrayCompare(std::vector<T> newArr, std::vector<T> oldArr, Eq compareFun) {
  ArrayDiff<T> diff;
  for (auto& nv : newArr) {
    bool matched = false;
    for (auto it = oldArr.begin(); it != oldArr.end();) {
      if (compareFun(nv, *it)) {
        diff.Unchanged.push_back(nv);
        it = oldArr.erase(it);
        matched = true;
      } else {
        ++it;
      }
    }
    if (!matched) diff.Added.push_back(std::move(nv));
  }
  diff.Removed = std::move(oldArr);
  return diff;
}

}  // namespace utils
