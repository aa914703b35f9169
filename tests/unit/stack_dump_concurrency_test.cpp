#include "base/logger/stack_dump.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace {

__attribute__((noinline)) std::string DumpFromHere() {
  auto s = logger::StackDump();
  asm volatile("");  // keeps the call from becoming a tail call
  return s;
}

/// The first frame is the caller, with its name and its place in this file;
/// the frames are numbered from 0, one a line, and the unwinder's end mark
/// is no frame.
TEST(StackDump, NamesTheCallerWithItsSourceLine) {
  const auto dump = DumpFromHere();
  EXPECT_TRUE(std::regex_search(dump, std::regex(R"(^ 0# [^\n]*DumpFromHere[^\n]* at [^\n]*stack_dump_concurrency_test\.cpp:\d+\n 1# )")))
      << dump;
  EXPECT_EQ(dump.find("0xffffffffffffffff"), std::string::npos) << dump;
  EXPECT_EQ(dump.back(), '\n');
}

/// Threads that dump at the same time each get their own whole stack.
TEST(StackDump, ConcurrentDumpsAreWhole) {
  std::vector<std::string> dumps(16);
  std::vector<std::thread> threads;
  for (auto& d : dumps) threads.emplace_back([&d] { d = DumpFromHere(); });
  for (auto& t : threads) t.join();
  for (const auto& d : dumps) EXPECT_EQ(d.rfind(" 0# ", 0), 0u) << d;
  for (const auto& d : dumps) EXPECT_NE(d.find("DumpFromHere"), std::string::npos) << d;
}

}  // namespace
