// The connection pool type on its own, over real connections to the test
// server: lending and returning, the size bound with a waiting borrower,
// connections that must not be lent again, and the return hook.
#include "base/mysqlx/pool.hpp"
#include "tests/support/mysql_env.hpp"
#include "tests/support/wait_for.hpp"

#include <gtest/gtest.h>
#include <mysql.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct ConnectError : std::runtime_error {
  explicit ConnectError(const mysqlx::ErrorInfo& e) : std::runtime_error(e.Message) {}
};

struct Conn {
  mysqlx::Conn handle;
  /// The server's id of this connection.
  std::uint64_t Id() const { return mysql_thread_id(handle.get()); }
  /// Runs a statement and returns the first column of its first row ("" for NULL or none).
  std::string Scalar(const std::string& sql) const {
    MYSQL* m = handle.get();
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_error(m));
    const mysqlx::Result res(mysql_store_result(m));
    if (!res) return "";
    MYSQL_ROW row = mysql_fetch_row(res.get());
    return row != nullptr && row[0] != nullptr ? row[0] : "";
  }
};

using TestPool = mysqlx::Pool<Conn>;

class MysqlPool : public ::testing::Test {
 protected:
  TestPool::Settings settings(std::size_t maxOpen, std::size_t maxIdle) {
    const auto o = schema_.Options();
    mysqlx::ConnectOptions c{.Host = o.Host, .Port = o.Port, .User = o.User, .Password = o.Password,
                             .Schema = o.Schema};
    return {.Open = [c] { return std::make_unique<Conn>(Conn{mysqlx::Connect<ConnectError>(c)}); },
            .MaxOpen = maxOpen,
            .MaxIdle = maxIdle};
  }
  /// Waits until the server counts n connections to the schema; the count then.
  long waitForServerConnections(long n) {
    testsupport::WaitFor([&] { return schema_.Connections() == n; });
    return schema_.Connections();
  }

  testsupport::TestSchema schema_{"mysql_pool", false};
};

TEST_F(MysqlPool, ReturnedConnectionIsLentAgain) {
  TestPool pool(settings(0, 2));
  std::uint64_t first = 0;
  {
    auto a = pool.Acquire();
    first = a->Id();
    EXPECT_EQ(pool.Stats().Open, 1u);
    EXPECT_EQ(pool.Stats().Idle, 0u);
  }
  EXPECT_EQ(pool.Stats().Idle, 1u);
  {
    auto a = pool.Acquire();
    EXPECT_EQ(a->Id(), first);
    // Two at once: the second is a new connection.
    auto b = pool.Acquire();
    EXPECT_NE(b->Id(), first);
    EXPECT_EQ(pool.Stats().Open, 2u);
  }
  EXPECT_EQ(pool.Stats().Idle, 2u);
  EXPECT_EQ(waitForServerConnections(2), 2);

  // A reconnect replaces the connection in its slot.
  {
    auto a = pool.Acquire();
    const auto before = a->Id();
    a.Reconnect();
    EXPECT_NE(a->Id(), before);
    EXPECT_EQ(pool.Stats().Open, 2u);
  }
  EXPECT_EQ(waitForServerConnections(2), 2);
}

TEST_F(MysqlPool, BorrowerBeyondTheBoundWaitsForAReturnedConnection) {
  TestPool pool(settings(2, 0));
  std::optional<TestPool::Lease> a(pool.Acquire());
  auto b = pool.Acquire();
  const auto aId = (*a)->Id();

  std::atomic<bool> served{false};
  std::atomic<std::uint64_t> servedId{0};
  std::thread borrower([&] {
    auto c = pool.Acquire();
    servedId = c->Id();
    served = true;
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return pool.Stats().Waiting == 1; }));
  EXPECT_FALSE(served);
  EXPECT_EQ(pool.Stats().Open, 2u);
  EXPECT_EQ(pool.Stats().WaitCount, 1u);
  EXPECT_EQ(schema_.Connections(), 2);

  a.reset();  // goes straight to the waiting borrower, though no idle one is kept
  borrower.join();
  EXPECT_TRUE(served);
  EXPECT_EQ(servedId, aId);
  EXPECT_EQ(pool.Stats().Waiting, 0u);
  // Back from the borrower with nobody waiting: closed (MaxIdle 0).
  EXPECT_EQ(pool.Stats().Open, 1u);
  EXPECT_EQ(waitForServerConnections(1), 1);
}

/// A connection marked broken or refused by the return hook is closed, and the
/// next borrower gets a new one; a sound one passes the hook and is kept.
TEST_F(MysqlPool, UnfitConnectionIsClosedNotLentAgain) {
  struct Case {
    const char* name;
    bool markBroken;
    bool hookKeeps;
    bool reused;
    int hookCalls;  // the hook runs on sound connections only
  } cases[] = {
      {"sound", false, true, true, 1},
      {"marked broken", true, true, false, 0},
      {"refused by the hook", false, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> returned;
    auto s = settings(0, 1);
    s.OnReturn = [&](Conn& conn) {
      returned.push_back(conn.Id());
      return c.hookKeeps;
    };
    TestPool pool(std::move(s));
    std::uint64_t first = 0;
    {
      auto a = pool.Acquire();
      first = a->Id();
      if (c.markBroken) a.MarkBroken();
    }
    EXPECT_EQ(returned.size(), static_cast<std::size_t>(c.hookCalls));
    if (!returned.empty()) EXPECT_EQ(returned.front(), first);
    EXPECT_EQ(pool.Stats().Open, c.reused ? 1u : 0u);
    auto a = pool.Acquire();
    EXPECT_EQ(a->Id() == first, c.reused);
    EXPECT_EQ(waitForServerConnections(1), 1);
  }
}

/// The hook sees the connection before the next borrower does: a reset there
/// drops what the last borrower left in the session.
TEST_F(MysqlPool, ReturnHookRunsBeforeTheNextLoan) {
  auto s = settings(1, 1);
  s.OnReturn = [](Conn& conn) { return mysql_reset_connection(conn.handle.get()) == 0; };
  TestPool pool(std::move(s));
  std::uint64_t first = 0;
  {
    auto a = pool.Acquire();
    first = a->Id();
    a->Scalar("SET @left = 'behind'");
    EXPECT_EQ(a->Scalar("SELECT @left"), "behind");
  }
  auto a = pool.Acquire();
  EXPECT_EQ(a->Id(), first);
  EXPECT_EQ(a->Scalar("SELECT @left"), "");
}

/// An idle connection found unusable when it would be lent is closed and
/// replaced; a closed pool lends nothing.
TEST_F(MysqlPool, UnusableIdleConnectionIsReplaced) {
  auto s = settings(0, 1);
  std::atomic<bool> usable{true};
  s.Usable = [&](Conn&) { return usable.load(); };
  s.RaiseClosed = [] { throw std::runtime_error("closed"); };
  TestPool pool(std::move(s));
  std::uint64_t first = 0;
  { first = pool.Acquire()->Id(); }
  usable = false;
  {
    auto a = pool.Acquire();
    EXPECT_NE(a->Id(), first);
    EXPECT_EQ(pool.Stats().Open, 1u);
  }
  pool.Close();
  EXPECT_EQ(pool.Stats().Open, 0u);
  EXPECT_THROW(pool.Acquire(), std::runtime_error);
  EXPECT_EQ(waitForServerConnections(0), 0);
}

}  // namespace
