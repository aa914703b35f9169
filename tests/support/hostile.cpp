/*
 * Judges whether a server survived a test by comparing it with a baseline taken at the start. The
 * constructor records resident memory, and Expect then checks the process, an answer, memory and
 * the log in turn.
 */
#include "tests/support/hostile.hpp"

#include "tests/support/proc_stat.hpp"

#include <gtest/gtest.h>

namespace testsupport {

bool LooksLikeCrash(const std::string& text, std::string* marker) {
  static const char* const kMarkers[] = {
      "AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "ThreadSanitizer", "runtime error:",
      "terminate called", "connection ended by a failure",
      "request failed outside the request runner", "websocket message handler failed", "websocket callback failed",
  };
  // The marker reported is the first in the order of the list, not the first to appear in the
  // text.
  for (const char* m : kMarkers) {
    if (text.find(m) != std::string::npos) {
      if (marker) *marker = m;
      return true;
    }
  }
  return false;
}

ServingCheck::ServingCheck(ConsoleServer& server, std::uint64_t maxGrowth) : server_(server), maxGrowth_(maxGrowth) {
  // The warm-up request keeps memory that is allocated on first use out of the allowed growth.
  server_.Call("GET", "/api/test/list");
  baseRss_ = RssBytes(server_.Process().Pid());
}

void ServingCheck::Expect() const {
  // ASSERT_TRUE leaves Expect at once, since the later checks need a live process; the EXPECT
  // checks all run.
  ASSERT_TRUE(server_.Process().Running()) << server_.Process().Stderr();
  const auto res = server_.Call("GET", "/api/test/list");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, R"({"code":200,"msg":"success","data":[1,2,3]})");
  const auto rss = RssBytes(server_.Process().Pid());
  EXPECT_GT(rss, 0u);
  // The bound is exclusive: with a base of 100 MiB and a growth of 50 MiB, 150 MiB already fails.
  EXPECT_LT(rss, baseRss_ + maxGrowth_) << "resident memory grew from " << (baseRss_ >> 20) << " MiB to "
                                        << (rss >> 20) << " MiB";
  std::string marker;
  EXPECT_FALSE(LooksLikeCrash(server_.Process().Stderr(), &marker)) << "logged: " << marker;
}

}  // namespace testsupport
