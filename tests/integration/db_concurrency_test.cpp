// Managed database instances under concurrent requests: one opening per id,
// and never more than five connections towards one database.
#include "base/biz/biz_error.hpp"
#include "server/devops/infrastructure/db/db.hpp"
#include "tests/support/managed_db_env.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace {

using testsupport::ManagedDbEnv;

std::uint64_t nextId() {
  static std::atomic<std::uint64_t> id{5000};
  return ++id;
}

// Runs body(i) on n threads released together.
template <class F>
void together(int n, F body) {
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
  for (auto& t : threads) t.join();
}

/// Concurrent first requests for one uncached id load the record and open the database once.
TEST(DbConcurrency, FirstRequestsOpenOneInstance) {
  ManagedDbEnv env("dbconc");
  const auto record = env.Record(nextId());
  std::atomic<int> loads{0};
  const db::DbInfoLoader loader = [&](std::uint64_t) {
    ++loads;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // keep the others arriving while this one opens
    return std::optional(record);
  };
  constexpr int n = 16;
  std::vector<std::shared_ptr<db::DbInstance>> got(n);
  together(n, [&](int i) { got[i] = db::GetDbInstance(record.Id, loader); });
  EXPECT_EQ(loads.load(), 1);
  for (const auto& inst : got) EXPECT_EQ(inst, got[0]);
  EXPECT_EQ(env.OpenConnections(), 1);
}

/// Concurrent first requests that fail all see the failure, and nothing is cached.
TEST(DbConcurrency, FailedOpeningIsSharedNotCached) {
  std::atomic<int> loads{0};
  const std::uint64_t id = nextId();
  const db::DbInfoLoader missing = [&](std::uint64_t) {
    ++loads;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::optional<entity::Db>();
  };
  constexpr int n = 8;
  std::atomic<int> refused{0};
  together(n, [&](int) {
    try {
      db::GetDbInstance(id, missing);
    } catch (const biz::BizError& e) {
      if (e.Error() == "数据库信息不存在") ++refused;
    }
  });
  EXPECT_EQ(refused.load(), n);
  const int afterBurst = loads.load();
  EXPECT_GE(afterBurst, 1);
  EXPECT_LT(afterBurst, n);
  EXPECT_THROW(db::GetDbInstance(id, missing), biz::BizError);
  EXPECT_EQ(loads.load(), afterBurst + 1);
}

/// 32 threads querying one instance: all succeed, and the server never sees more than 5 connections.
TEST(DbConcurrency, AtMostFiveConnections) {
  ManagedDbEnv env("dbconc");
  const auto record = env.Record(nextId());
  const auto inst = db::GetDbInstance(record.Id, [&](std::uint64_t) { return std::optional(record); });

  std::atomic<bool> done{false};
  int most = 0;
  std::thread monitor([&] {
    while (!done) {
      most = std::max(most, env.OpenConnections());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::atomic<int> ok{0};
  together(32, [&](int) {
    for (int k = 0; k < 3; ++k) {
      const auto r = inst->SelectData("select sleep(0.05) s");
      if (r.Err.empty() && r.Rows.size() == 1 && r.Rows[0].at("s") == "0") ++ok;
    }
  });
  done = true;
  monitor.join();
  EXPECT_EQ(ok.load(), 32 * 3);
  EXPECT_EQ(most, 5);
  EXPECT_EQ(env.WaitForConnections(1), 1);  // one idle connection stays open
}

}  // namespace
