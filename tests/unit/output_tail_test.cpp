// The kept end of a command's output: bounded, newest bytes kept, never
// starting inside a UTF-8 character.
#include "server/devops/infrastructure/machine/output_tail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(OutputTail, KeepsTheLastBytes) {
  struct Row {
    const char* name;
    std::size_t limit;
    std::vector<std::string> pieces;
    std::string want;
    bool cut;
  } rows[] = {
      {"under the limit", 8, {"ab", "cd"}, "abcd", false},
      {"exactly the limit", 4, {"ab", "cd"}, "abcd", false},
      {"many small pieces", 4, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, "ghij", true},
      {"one large piece", 3, {"abcdefgh"}, "fgh", true},
      {"large after small", 3, {"xy", "abcdefgh", "i"}, "ghi", true},
      // "é" is C3 A9: the kept text would start at A9, which is skipped.
      {"cut inside a character", 4, {"x\xC3\xA9yzw"}, "yzw", true},
      {"character kept whole", 4, {"x\xC3\xA9y"}, "x\xC3\xA9y", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    machine::OutputTail tail(row.limit);
    std::uint64_t total = 0;
    for (const auto& p : row.pieces) {
      tail.Append(p);
      total += p.size();
    }
    EXPECT_EQ(tail.Text(), row.want);
    EXPECT_EQ(tail.Cut(), row.cut);
    EXPECT_EQ(tail.Total(), total);
  }
}

/// However much passes through, the newest output is what is kept.
TEST(OutputTail, KeepsTheNewestOfMuch) {
  machine::OutputTail tail(1000);
  std::string last;
  for (int i = 0; i < 100000; ++i) {
    last = std::to_string(i) + "\n";
    tail.Append(last);
  }
  const auto text = tail.Text();
  EXPECT_LE(text.size(), 1000u);
  EXPECT_GE(text.size(), 990u);
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

}  // namespace
