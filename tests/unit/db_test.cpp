// Managed database layer without a server: the record's JSON, the statement
// check, opening failures that never reach the network, the cache and the
// pool's bookkeeping when connecting fails.
#include "base/biz/biz_error.hpp"
#include "server/devops/domain/entity/db.hpp"
#include "server/devops/infrastructure/db/conn_pool.hpp"
#include "server/devops/infrastructure/db/db.hpp"
#include "server/devops/infrastructure/db/db_cache.hpp"
#include "server/devops/infrastructure/db/sql_error.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

// A TCP port on 127.0.0.1 where nothing listens.
unsigned closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

db::ConnParams nowhere() {
  db::ConnParams p;
  p.Host = "127.0.0.1";
  p.Port = closedPort();
  p.Username = "nobody";
  p.Password = "never-sent";
  return p;
}

// An instance whose pool would connect to a closed port; statements refused
// before reaching the database never try.
std::shared_ptr<db::DbInstance> unconnected(std::uint64_t id, std::string type = "mysql") {
  return std::make_shared<db::DbInstance>(id, std::move(type),
                                          std::make_unique<db::ConnPool>(db::PoolSettings(nowhere())),
                                          db::QueryLimits{});
}

std::string bizMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const biz::BizError& e) {
    return e.Error();
  }
  return "<no BizError>";
}

/// The password of a managed database never reaches JSON.
TEST(DbRecord, JsonHidesPassword) {
  entity::Db d;
  d.Id = 3;
  d.Name = "orders";
  d.Type = "mysql";
  d.Host = "10.0.0.5";
  d.Port = 3306;
  d.Network = "tcp";
  d.Username = "ops";
  d.Password = "s3cret";
  d.Database = "shop";
  EXPECT_EQ(utils::ToJsonText(d),
            R"({"id":3,"createTime":null,"creatorId":0,"creator":"","updateTime":null,"modifierId":0,"modifier":"",)"
            R"("name":"orders","type":"mysql","host":"10.0.0.5","port":3306,"network":"tcp","username":"ops",)"
            R"("database":"shop"})");
}

/// Only statements starting with SELECT or select (after trimming spaces) are run.
TEST(DbSelectData, RefusesWhatIsNotASelect) {
  const char* refused[] = {"Select 1", "sElect 1", "UPDATE t SET a = 1", "\tselect 1", "\nselect 1", "", "   ",
                           "delete from t", "selec"};
  const auto inst = unconnected(0);
  for (const char* sql : refused) {
    SCOPED_TRACE(sql);
    const auto r = inst->SelectData(sql);
    EXPECT_EQ(r.Err, "该sql非查询语句");
    EXPECT_TRUE(r.Rows.empty());
  }
  // Passing the check means reaching for a connection, which fails here.
  for (const char* sql : {"select 1", "  SELECT 1  ", "selectx"}) {
    SCOPED_TRACE(sql);
    const auto r = inst->SelectData(sql);
    EXPECT_NE(r.Err, "");
    EXPECT_NE(r.Err, "该sql非查询语句");
  }
}

/// Metadata of a type other than mysql: no statement, no rows.
TEST(DbMetadata, OtherTypesHaveNone) {
  const auto inst = unconnected(0, "postgres");
  EXPECT_EQ(inst->GetTableMetedatas(), std::nullopt);
  EXPECT_EQ(inst->GetColumnMetadatas("t_user"), std::nullopt);
}

/// Opening failures that are decided before any connection is made.
TEST(DbGetDbInstance, OpeningFailures) {
  struct Case {
    const char* name;
    std::optional<entity::Db> record;
    std::string message;
  };
  entity::Db base;
  base.Type = "mysql";
  base.Host = "127.0.0.1";
  base.Port = static_cast<int>(closedPort());
  base.Username = "u";
  base.Password = "pw-not-in-messages";
  base.Database = "d";
  auto with = [&](auto change) {
    entity::Db d = base;
    change(d);
    return std::optional<entity::Db>(d);
  };
  const Case cases[] = {
      {"missing record", std::nullopt, "数据库信息不存在"},
      {"postgres", with([](entity::Db& d) { d.Type = "postgres"; }),
       "Open postgres failed, err:sql: unknown driver \"postgres\"\n"},
      {"MySQL in capitals", with([](entity::Db& d) { d.Type = "MySQL"; }),
       "Open MySQL failed, err:sql: unknown driver \"MySQL\"\n"},
      {"unknown network", with([](entity::Db& d) { d.Network = "udp"; }),
       "数据库连接失败: dial udp: unknown network udp"},
      {"port out of range", with([](entity::Db& d) { d.Port = 70000; }),
       "数据库连接失败: dial tcp: invalid port 70000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int loads = 0;
    const auto message = bizMessage([&] {
      db::GetDbInstance(0, [&](std::uint64_t) {
        ++loads;
        return c.record;
      });
    });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(loads, 1);
  }
  // Nothing listens on the port: the first connection fails.
  const auto refused = bizMessage([&] { db::GetDbInstance(0, [&](std::uint64_t) { return std::optional(base); }); });
  EXPECT_TRUE(refused.starts_with("数据库连接失败: Error 2002")) << refused;
  EXPECT_EQ(refused.find(base.Password), std::string::npos);
}

/// The cache opens once per id, shares errors without caching them, and drops only the instance it holds.
TEST(DbCache, OpensOnceAndForgetsFailures) {
  db::DbCache cache;
  int opens = 0;
  const auto first = cache.GetOrOpen(7, [&] {
    ++opens;
    return unconnected(7);
  });
  const auto again = cache.GetOrOpen(7, [&] {
    ++opens;
    return unconnected(7);
  });
  EXPECT_EQ(first, again);
  EXPECT_EQ(opens, 1);

  EXPECT_THROW(cache.GetOrOpen(8, [&]() -> std::shared_ptr<db::DbInstance> {
    ++opens;
    throw std::runtime_error("down");
  }),
               std::runtime_error);
  const auto eight = cache.GetOrOpen(8, [&] {
    ++opens;
    return unconnected(8);
  });
  EXPECT_EQ(opens, 3);

  const auto stranger = unconnected(7);
  cache.Remove(7, stranger.get());
  EXPECT_EQ(cache.GetOrOpen(7, [&] { return unconnected(7); }), first);
  cache.Remove(7, first.get());
  EXPECT_NE(cache.GetOrOpen(7, [&] { return unconnected(7); }), first);
  EXPECT_EQ(cache.GetOrOpen(8, [&] { return unconnected(8); }), eight);
}

/// A failed connect gives its slot back: more failures than MaxOpen never block.
TEST(DbConnPool, FailedConnectsFreeTheirSlots) {
  auto settings = db::PoolSettings(nowhere());
  settings.MaxOpen = 2;
  db::ConnPool pool(std::move(settings));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    try {
      pool.Acquire();
      ADD_FAILURE() << "connected to a closed port";
    } catch (const db::SqlError& e) {
      EXPECT_EQ(e.Code(), 2002u) << e.what();
    }
  }
  pool.Close();
  try {
    pool.Acquire();
    ADD_FAILURE() << "closed pool handed out a connection";
  } catch (const db::SqlError& e) {
    EXPECT_STREQ(e.what(), "sql: database is closed");
  }
}

}  // namespace
