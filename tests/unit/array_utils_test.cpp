/*
 * Checks how utils::ArrayCompare splits a new and an old list into added, removed and unchanged
 * values when the caller supplies the equality. A table of id lists covers duplicates, empty lists
 * and order, and a second test uses std::any values whose comparison can throw.
 */
#include "base/utils/array_utils.hpp"

#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <stdexcept>

namespace {

using Ids = std::vector<std::uint64_t>;

// Duplicates count differently on each side: new {1} against old {1, 1} leaves two unchanged,
// while new {1, 1} against old {1} gives one unchanged and one added. In the last row unchanged is
// {2, 5}, the order of the new list, not the old one's.
TEST(ArrayCompare, SplitsIdLists) {
  struct Row {
    const char* name;
    Ids newIds, oldIds;
    Ids added, removed, unchanged;
  } rows[] = {
      {"overlap", {1, 2, 3}, {3, 4}, {1, 2}, {4}, {3}},
      {"old duplicates all match one new id", {1}, {1, 1}, {}, {}, {1, 1}},
      {"new duplicate stays added", {1, 1}, {1}, {1}, {}, {1}},
      {"empty new list", {}, {5}, {}, {5}, {}},
      {"empty old list", {7, 8}, {}, {7, 8}, {}, {}},
      {"order of inputs kept", {9, 2, 5, 1}, {5, 6, 2, 0}, {9, 1}, {6, 0}, {2, 5}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto diff = utils::ArrayCompare(r.newIds, r.oldIds, [](std::uint64_t a, std::uint64_t b) { return a == b; });
    EXPECT_EQ(diff.Added, r.added);
    EXPECT_EQ(diff.Removed, r.removed);
    EXPECT_EQ(diff.Unchanged, r.unchanged);
  }
}

/// The equality function the grant services use: ids only, anything else is an internal error.
TEST(ArrayCompare, AnyValuesWithAStrictEqualityFunction) {
  // any_cast needs the exact type and converts nothing.
  const auto equalIds = [](const std::any& a, const std::any& b) {
    return std::any_cast<std::uint64_t>(a) == std::any_cast<std::uint64_t>(b);
  };
  const auto diff = utils::ArrayCompare(std::vector<std::any>{std::uint64_t{1}, std::uint64_t{2}},
                                        std::vector<std::any>{std::uint64_t{2}}, equalIds);
  ASSERT_EQ(diff.Added.size(), 1u);
  EXPECT_EQ(std::any_cast<std::uint64_t>(diff.Added[0]), 1u);
  EXPECT_TRUE(diff.Removed.empty());
  // The plain 1 is an int, so the cast throws, and ArrayCompare has to let the exception through.
  EXPECT_THROW(utils::ArrayCompare(std::vector<std::any>{1}, std::vector<std::any>{std::uint64_t{1}}, equalIds),
               std::bad_any_cast);
}

}  // namespace
