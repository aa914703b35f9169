// The ring of a detached terminal's output: the newest bytes up to its
// capacity, oldest first, and the count of the bytes it dropped.
#include "server/devops/infrastructure/machine/output_ring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(OutputRing, KeepsTheNewestBytesAndCountsTheDropped) {
  struct Row {
    const char* name;
    std::size_t capacity;
    std::vector<std::string> appends;
    std::string kept;
    std::uint64_t dropped;
  };
  const Row rows[] = {
      {"nothing", 8, {}, "", 0},
      {"below the capacity", 8, {"ab", "cd"}, "abcd", 0},
      {"exactly full", 4, {"ab", "cd"}, "abcd", 0},
      {"wraps within a piece", 4, {"abc", "def"}, "cdef", 2},
      {"wraps again and again", 3, {"ab", "cd", "ef", "g"}, "efg", 4},
      {"one piece larger than the ring", 4, {"ab", "cdefgh"}, "efgh", 4},
      {"a piece as large as the ring", 3, {"a", "xyz"}, "xyz", 1},
      {"no room at all", 0, {"abc"}, "", 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    machine::OutputRing ring(row.capacity);
    for (const auto& a : row.appends) ring.Append(a);
    EXPECT_EQ(ring.Dropped(), row.dropped);
    EXPECT_EQ(ring.Size(), row.kept.size());
    EXPECT_EQ(ring.Take(), row.kept);
    EXPECT_EQ(ring.Dropped(), 0u);
    EXPECT_EQ(ring.Take(), "");
    ring.Append("z");  // usable again after a take
    EXPECT_EQ(ring.Take(), row.capacity ? "z" : "");
  }
}

}  // namespace
