// The connection pool under more callers than connections.
#include "base/global/global.hpp"
#include "base/model/model.hpp"
#include "base/model/operations.hpp"
#include "server/devops/domain/entity/machine.hpp"
#include "tests/support/mysql_env.hpp"
#include "tests/support/wait_for.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using entity::Machine;

/// Highest values seen of the pool's open count and of the server's count of
/// connections to the schema, sampled on a thread of its own. The server
/// lists a connection the pool has just closed for a moment after the close
/// (its thread ends on its own time), so a new high of the server's count
/// counts once it holds for the pool's count too or is seen again after that
/// moment: a connection the pool really holds beyond its limit stays.
class PeakSampler {
 public:
  PeakSampler(const testsupport::TestSchema& schema, const model::Db& db)
      : thread_([this, &schema, &db] {
          while (!stop_) {
            const long open = db.Stats().Open;
            peakOpen_ = std::max(peakOpen_.load(), open);
            long server = schema.Connections();
            if (server > std::max(peakServer_.load(), open)) {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              server = std::min(server, schema.Connections());
            }
            peakServer_ = std::max(peakServer_.load(), server);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~PeakSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long PeakOpen() const { return peakOpen_; }
  long PeakServer() const { return peakServer_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peakOpen_{0};
  std::atomic<long> peakServer_{0};
  std::thread thread_;
};

/// Callers beyond max-open wait for a connection instead of opening one; with no
/// limit every caller gets its own.
TEST(DbPool, CallersBeyondMaxOpenWaitForAFreeConnection) {
  struct Row {
    const char* name;
    long maxOpen, maxIdle;
    int threads;
    long busy;  // connections in use while the gate is shut
  };
  const Row rows[] = {
      {"max-open 3", 3, 2, 10, 3},
      {"no limit", 0, 0, 6, 6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::TestSchema schema("pool", false);
    auto db = model::Db::Open(schema.Options(row.maxOpen, row.maxIdle));
    PeakSampler sampler(schema, *db);
    testsupport::ServerGate gate(schema.Env());
    const auto sql = gate.BlockingSql();
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < row.threads; ++i)
      threads.emplace_back([&] {
        const auto rs = db->Query(sql);
        if (rs.Rows.size() == 1 && model::detail::SqlToInt(rs.Rows[0][0], "gate") == 1) ++passed;
      });
    const long waiting = row.threads - row.busy;
    const bool settled = testsupport::WaitFor([&] {
      const auto s = db->Stats();
      return s.InUse == row.busy && s.Waiting == waiting && schema.Connections() == row.busy;
    });
    const auto stats = db->Stats();
    EXPECT_TRUE(settled) << "in use " << stats.InUse << ", waiting " << stats.Waiting;
    EXPECT_EQ(stats.Open, row.busy);
    EXPECT_EQ(schema.Connections(), row.busy);
    // The sampler has seen the busy figure too (on a loaded machine it may
    // not have run since), so that its peak below is never more than that.
    EXPECT_TRUE(testsupport::WaitFor([&] { return sampler.PeakOpen() >= row.busy; }));
    gate.Open();
    for (auto& t : threads) t.join();
    sampler.Stop();
    EXPECT_EQ(passed, row.threads);
    EXPECT_EQ(db->Stats().WaitCount, static_cast<std::uint64_t>(waiting));
    EXPECT_EQ(sampler.PeakOpen(), row.busy);
    EXPECT_LE(sampler.PeakServer(), row.busy);
    const auto after = db->Stats();
    EXPECT_EQ(after.InUse, 0);
    EXPECT_EQ(after.Idle, after.Open);
    EXPECT_LE(after.Idle, std::max(row.maxIdle, 0L));
    EXPECT_TRUE(testsupport::WaitFor([&] { return schema.Connections() == after.Open; }))
        << "the server still counts " << schema.Connections() << " connections";
  }
}

/// Many threads running every kind of operation through a small pool: all of
/// them succeed, and the pool never holds more than max-open connections.
TEST(DbPool, MixedOperationsFromManyThreadsShareASmallPool) {
  testsupport::TestSchema schema("pool_mixed");
  auto db = model::Db::Open(schema.Options(4, 2));
  global::Db = db;
  constexpr int kThreads = 12;
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  {
    PeakSampler sampler(schema, *db);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        try {
          for (int r = 0; r < kRounds; ++r) {
            Machine m;
            m.Name = "t" + std::to_string(t);
            m.Port = r;
            m.SetBaseInfo(nullptr);
            model::Insert(m);
            Machine got;
            model::GetById(got, m.Id);
            if (got.Name != m.Name || got.Port != r) ++failures;
            Machine change;
            change.Id = m.Id;
            change.Port = 1000 + r;
            if (model::UpdateById(change) != 1) ++failures;
            Machine cond;
            cond.Name = m.Name;
            std::vector<Machine> mine;
            model::ListByOrder(cond, mine);
            if (mine.empty() || mine.front().Id != m.Id || mine.front().Port != 1000 + r) ++failures;
            std::vector<Machine> page;
            if (model::GetPage(model::PageParam{1, 5}, cond, page).Total != static_cast<std::int64_t>(mine.size()))
              ++failures;
            if (r % 3 == 0 && model::DeleteById(Machine{}, m.Id) != 1) ++failures;
          }
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++failures;
        }
      });
    for (auto& t : threads) t.join();
    sampler.Stop();
    EXPECT_LE(sampler.PeakOpen(), 4);
    EXPECT_LE(sampler.PeakServer(), 4);
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(model::CountBy(Machine{}), kThreads * (kRounds - (kRounds + 2) / 3));
  const auto stats = db->Stats();
  EXPECT_EQ(stats.InUse, 0);
  EXPECT_LE(stats.Idle, 2);
  global::Db.reset();
}

/// Transactions from many threads through a small pool: each keeps its own
/// connection, statements of other threads meanwhile use the others, the
/// committed ones are whole and the rolled-back ones leave nothing.
TEST(DbPool, ConcurrentTransactionsStayApart) {
  testsupport::TestSchema schema("pool_tx");
  auto db = model::Db::Open(schema.Options(3, 2));
  global::Db = db;
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const bool keep = (t + r) % 2 == 0;
        const std::string name = "t" + std::to_string(t) + "r" + std::to_string(r);
        try {
          model::Transaction([&] {
            for (int i = 0; i < 2; ++i) {
              Machine m;
              m.Name = name;
              m.Port = i;
              model::Insert(m);
            }
            Machine cond;
            cond.Name = name;
            if (model::CountBy(cond) != 2) ++failures;  // its own rows, seen before the commit
            if (!keep) throw std::runtime_error("undo");
          });
        } catch (const std::runtime_error&) {
          if (keep) ++failures;
        }
        // Plain statements between transactions.
        if (model::CountBy(Machine{}) < 0) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(model::CountBy(Machine{}), kThreads * kRounds);  // half the rounds, two rows each
  std::vector<Machine> all;
  model::ListBy(Machine{}, all);
  for (const auto& m : all) {
    const auto r = std::stoi(m.Name.substr(m.Name.find('r') + 1));
    const auto t = std::stoi(m.Name.substr(1, m.Name.find('r') - 1));
    EXPECT_EQ((t + r) % 2, 0) << m.Name;
  }
  const auto stats = db->Stats();
  EXPECT_EQ(stats.InUse, 0);
  EXPECT_LE(stats.Open, 3);
  global::Db.reset();
}

}  // namespace
