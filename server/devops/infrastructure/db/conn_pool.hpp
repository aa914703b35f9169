#pragma once
// The pool of connections to one managed database: mysqlx::Pool with this
// console's rules for them.
//
// At most 5 connections exist at a time. A connection is closed once it is
// 100 s old or when it is broken; an idle one the server has dropped (a
// restart, a kill) is closed when it would be taken. One unused connection
// stays open; the ones beyond are kept for a second after they come back. A
// connection that comes back is reset (Connection::Reset) before it is kept;
// one that cannot be reset is closed. Acquire on a closed pool raises
// SqlError "sql: database is closed".
#include "base/mysqlx/pool.hpp"
#include "server/devops/infrastructure/db/connection.hpp"

namespace db {

using ConnPool = mysqlx::Pool<Connection>;

/// The settings of a pool connecting with params; tests change single members.
ConnPool::Settings PoolSettings(ConnParams params);

}  // namespace db
