#include "base/cache/timed_cache.hpp"
#include "tests/support/fake_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using cache::TimedCache;
using testsupport::FakeClock;

constexpr int kThreads = 8;
constexpr int kRounds = 2000;

template <class F>
void runThreads(F&& body) {
  std::barrier start(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      body(t);
    });
  }
}

/// Lookups under the shared lock never lose a use count or tear the access time.
TEST(CacheConcurrency, SharedLookupsCountEveryUse) {
  FakeClock clock;
  TimedCache tc(1h, 0s, clock.Fn());
  tc.WithUpdateAccessTime(true);
  tc.Put("k", std::string("v"));
  const auto item = tc.Items().at("k");
  runThreads([&](int) {
    for (int i = 0; i < kRounds; ++i) {
      clock.Advance(1ns);
      ASSERT_EQ(tc.GetAs<std::string>("k"), "v");
    }
  });
  EXPECT_EQ(item->UseCount.load(), kThreads * kRounds);
  EXPECT_LE(item->AccessTime.load(), clock.Now());
  EXPECT_GT(item->AccessTime.load(), clock.Now() - kThreads * kRounds);
}

/// Many threads asking for one missing key compute its value once.
TEST(CacheConcurrency, ComputeIfAbsentComputesOnce) {
  TimedCache tc(1h, 0s);
  std::atomic<int> calls{0};
  std::vector<std::shared_ptr<int>> got(kThreads);
  runThreads([&](int t) {
    for (int i = 0; i < 50; ++i) {
      got[t] = tc.ComputeIfAbsentAs<std::shared_ptr<int>>("machine:7", [&](const std::string&) {
        ++calls;
        return std::make_shared<int>(7);
      });
    }
  });
  EXPECT_EQ(calls.load(), 1);
  for (const auto& p : got) EXPECT_EQ(p, got[0]);
}

/// Increments, stores, deletes and a running sweeper with a callback that uses
/// the cache, all at once: no update is lost and every expired entry is
/// reported exactly once.
TEST(CacheConcurrency, MixedOperationsWithSweeper) {
  FakeClock clock;
  std::atomic<int> evictions{0};
  TimedCache tc(10s, 1ms, clock.Fn());
  tc.OnEvicted([&](const std::string&, const std::any&) {
    ++evictions;
    (void)tc.Count();  // the callback may use the cache
  });
  tc.Add("counter", std::int64_t{0}, -1s);
  runThreads([&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      tc.Increment("counter", 1);
      const std::string k = "t" + std::to_string(t) + ":" + std::to_string(i);
      tc.Put(k, i);
      tc.Get(k);
      if (i % 4 == 0) tc.Delete(k);
      if (i % 100 == 0) {
        clock.Advance(11s);
        tc.DeleteExpired();
        (void)tc.Items();
      }
    }
  });
  clock.Advance(11s);
  tc.DeleteExpired();
  EXPECT_EQ(tc.GetAs<std::int64_t>("counter"), kThreads * kRounds);
  EXPECT_EQ(tc.Count(), 1u);
  EXPECT_EQ(evictions.load(), kThreads * kRounds);  // each stored key: by Delete or by expiry
}

}  // namespace
