#include "server/devops/infrastructure/db/conn_pool.hpp"

#include "server/devops/infrastructure/db/sql_error.hpp"

#include <utility>

namespace db {

ConnPool::Settings PoolSettings(ConnParams params) {
  using namespace std::chrono_literals;
  return {
      .Open = [params = std::move(params)] { return Connection::Open(params); },
      .MaxOpen = 5,
      .MaxIdle = 1,
      .IdleGrace = 1000ms,
      .MaxLifetime = 100s,
      .Usable = [](Connection& c) { return c.Alive(); },
      // Nothing one caller did to the session (a named lock, a variable) reaches the next one.
      .OnReturn =
          [](Connection& c) {
            c.Reset();
            return !c.Broken();
          },
      .RaiseClosed = [] { throw SqlError(0, "sql: database is closed"); },
  };
}

}  // namespace db
