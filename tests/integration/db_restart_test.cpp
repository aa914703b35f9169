// The pool keeps working when the MariaDB server restarts or is away for a
// while. The server here is the test's own, so other tests are not disturbed.
#include "base/global/global.hpp"
#include "base/model/model.hpp"
#include "base/model/operations.hpp"
#include "server/devops/domain/entity/machine.hpp"
#include "tests/support/private_mariadb.hpp"
#include "tests/support/wait_for.hpp"

#include <gtest/gtest.h>

#include <errmsg.h>

#include <thread>

namespace {

using entity::Machine;

class DbRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testsupport::PrivateMariaDb>();
    schema_ = std::make_unique<testsupport::TestSchema>(server_->Env(), "restart");
    db_ = model::Db::Open(schema_->Options(kPool, kPool));
    global::Db = db_;
  }
  void TearDown() override {
    global::Db.reset();
    db_.reset();
    schema_.reset();
    server_.reset();
  }

  /// Leaves kPool idle connections in the pool.
  void fillPool() {
    testsupport::ServerGate gate(server_->Env());
    std::vector<std::thread> threads;
    for (int i = 0; i < kPool; ++i) threads.emplace_back([&] { db_->Query(gate.BlockingSql()); });
    EXPECT_TRUE(testsupport::WaitFor([&] { return db_->Stats().InUse == kPool; }));
    gate.Open();
    for (auto& t : threads) t.join();
    ASSERT_EQ(db_->Stats().Idle, kPool);
  }

  static constexpr long kPool = 4;
  std::unique_ptr<testsupport::PrivateMariaDb> server_;
  std::unique_ptr<testsupport::TestSchema> schema_;
  std::shared_ptr<model::Db> db_;
};

/// Every pooled connection died with the old server; each is replaced when next
/// taken, and no statement runs twice.
TEST_F(DbRestart, OperationsSucceedAfterServerRestart) {
  fillPool();
  server_->Restart();
  Machine m;
  m.Name = "after restart";
  ASSERT_NO_THROW(model::Insert(m));
  EXPECT_EQ(model::CountBy(Machine{}), 1);
  for (int i = 0; i < kPool + 1; ++i) {
    SCOPED_TRACE(i);
    Machine got;
    ASSERT_NO_THROW(model::GetById(got, m.Id));
    EXPECT_EQ(got.Name, "after restart");
  }
  EXPECT_LE(db_->Stats().Open, kPool);
}

/// A statement running while the server goes down fails with a client error
/// and its connection is not reused.
TEST_F(DbRestart, StatementCutOffByRestartFailsAndIsNotRetried) {
  unsigned code = 0;
  std::thread slow([&] {
    try {
      db_->Query("SELECT SLEEP(60)");
    } catch (const model::DbError& e) {
      code = e.Code();
    }
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return db_->Stats().InUse == 1; }));
  server_->Restart();
  slow.join();
  EXPECT_TRUE(code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR) << code;
  EXPECT_EQ(db_->Stats().InUse, 0);
  EXPECT_NO_THROW(db_->Query("SELECT 1"));
}

/// While the server is away, operations fail without using up the pool's slots;
/// once it is back they succeed again.
TEST_F(DbRestart, PoolRecoversAfterServerWasAway) {
  fillPool();
  server_->Stop();
  for (int i = 0; i < kPool * 2; ++i) {
    SCOPED_TRACE(i);
    Machine m;
    EXPECT_THROW(model::Insert(m), model::DbError);
  }
  EXPECT_THROW(model::CountBy(Machine{}), model::DbError);
  std::vector<Machine> list(1);
  EXPECT_THROW(model::ListBy(Machine{}, list), model::DbError);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(db_->Stats().Open, 0);
  server_->Start();
  Machine m;
  m.Name = "back";
  ASSERT_NO_THROW(model::Insert(m));
  EXPECT_EQ(model::CountBy(Machine{}), 1);
}

}  // namespace
