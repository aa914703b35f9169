// The elastic work pool: blocked tasks do not hold up others.
#include "base/httpx/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

using namespace std::chrono_literals;

namespace {

/// With every core thread blocked, new work still runs at once on added
/// threads, which end again after their idle time.
TEST(WorkPool, GrowsPastBlockedThreadsAndShrinksBack) {
  httpx::WorkPool pool(2, 64, 200ms);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> blocked{0};
  for (int i = 0; i < 20; ++i)
    pool.Post([&, released] {
      ++blocked;
      released.wait();
    });
  std::promise<void> quick;
  pool.Post([&] { quick.set_value(); });
  EXPECT_EQ(quick.get_future().wait_for(5s), std::future_status::ready);
  for (int i = 0; i < 100 && blocked.load() < 20; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(blocked.load(), 20);
  EXPECT_GE(pool.Threads(), 21u);
  release.set_value();
  EXPECT_TRUE(pool.WaitIdle(5s));
  for (int i = 0; i < 200 && pool.Threads() > 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.Threads(), 2u);
}

/// The cap holds: beyond it work queues instead of adding threads.
TEST(WorkPool, CapBoundsTheThreads) {
  httpx::WorkPool pool(1, 3, 1s);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i)
    pool.Post([&, released] {
      released.wait();
      ++ran;
    });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_EQ(pool.Pending(), 10u);
  release.set_value();
  EXPECT_TRUE(pool.WaitIdle(5s));
  EXPECT_EQ(ran.load(), 10);
}

/// Stop(true) returns only once the pool's threads have ended, their
/// thread-local objects included: what a task left in one (an HMAC context of
/// the token check) is gone before the caller goes on to end the process.
TEST(WorkPool, StopWaitsForThreadLocalsOfTheTasks) {
  static std::atomic<int> destroyed{0};
  struct Slow {
    ~Slow() {
      std::this_thread::sleep_for(200ms);
      ++destroyed;
    }
  };
  httpx::WorkPool pool(3, 3, 1s);
  std::latch together(3);  // one task on each thread
  for (int i = 0; i < 3; ++i)
    pool.Post([&together] {
      thread_local Slow slow;
      (void)slow;
      together.arrive_and_wait();
    });
  ASSERT_TRUE(pool.WaitIdle(5s));
  pool.Stop(true);
  EXPECT_EQ(destroyed.load(), 3);
}

}  // namespace
