#pragma once
// The one layer over the MySQL client library (Connector/C) under the
// connection pool (pool.hpp) and its users: library and thread set-up, owning handles, one error
// check, the errors that end a link, and a look at an idle link.
//
// The layer keeps no pool rules and has no error type of its own: each caller
// names the exception it raises, made from an ErrorInfo.
#include "base/mysqlx/error_info.hpp"

#include <memory>
#include <string>

// The library's handle types (MYSQL, MYSQL_STMT, MYSQL_RES), declared so that
// only the files that call the library include its headers.
struct st_mysql;
struct st_mysql_stmt;
struct st_mysql_res;

namespace mysqlx {

/// Initialises the library once per process and the calling thread once
/// (finished when the thread ends). Called at the start of every connect and
/// statement, it also refuses them on an I/O thread (httpx::MayBlock).
void EnterThread();

struct Close {
  void operator()(st_mysql* m) const noexcept;
  void operator()(st_mysql_stmt* s) const noexcept;
  void operator()(st_mysql_res* r) const noexcept;
};
using Conn = std::unique_ptr<st_mysql, Close>;
using Stmt = std::unique_ptr<st_mysql_stmt, Close>;
using Result = std::unique_ptr<st_mysql_res, Close>;

ErrorInfo LastError(st_mysql* m);
ErrorInfo LastError(st_mysql_stmt* s);

/// The one error check: raises E(LastError(h)) when failed is true.
template <class E, class H>
void Check(bool failed, H* h) {
  if (failed) throw E(LastError(h));
}

/// An error of the client library itself (2000-2999).
bool IsClientError(unsigned code);
/// The server closed the link before the statement reached it: nothing ran.
bool IsServerGone(unsigned code);
/// The link is gone or in an unknown state (client errors, a killed
/// connection, a server shutting down): the connection must not be used again.
bool IsLinkLost(unsigned code);

/// Whether an idle link has been closed by the server (its end of stream, an
/// error, or bytes nobody asked for are waiting). Looks without blocking and
/// without a round trip.
bool PeerClosed(st_mysql* m);

struct ConnectOptions {
  std::string Host;  // a path when UnixSocket
  unsigned Port = 0;
  bool UnixSocket = false;
  std::string User;
  std::string Password;
  std::string Schema;  // empty: none
  std::string Charset = "utf8mb4";
  unsigned ConnectTimeoutSeconds = 0;  // 0: the library's default
  unsigned ReadTimeoutSeconds = 0;     // 0: no limit
  unsigned WriteTimeoutSeconds = 0;    // 0: no limit
};

/// A connected handle: over TCP (or the Unix socket), without automatic
/// reconnect, local file loading or multiple statements. Null when it fails,
/// with the failure in err.
Conn TryConnect(const ConnectOptions& o, ErrorInfo& err);

/// TryConnect, raising E(ErrorInfo) when it fails.
template <class E>
Conn Connect(const ConnectOptions& o) {
  ErrorInfo err;
  auto conn = TryConnect(o, err);
  if (!conn) throw E(err);
  return conn;
}

}  // namespace mysqlx
