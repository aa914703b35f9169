/*
 * Wraps what the callers need from the MySQL client library: set-up, release of handles, error
 * reading and connecting. TryConnect passes through EnterThread before it touches the library,
 * puts the new handle under a Conn, sets its options and only then connects; a failure leaves
 * through err. The predicates sort error numbers by what they say about the link, while PeerClosed
 * asks the socket and not the library.
 */
#include "base/mysqlx/mysqlx.hpp"

#include "base/httpx/io_thread.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <stdexcept>

namespace mysqlx {

namespace {

struct ThreadGuard {
  ThreadGuard() { mysql_thread_init(); }
  ~ThreadGuard() { mysql_thread_end(); }
};

}  // namespace

void EnterThread() {
  httpx::MayBlock("a MySQL call");
  static std::once_flag libraryOnce;
  // Concurrent first callers wait here until the library is ready. A throw leaves the flag unset,
  // so the next caller tries again.
  std::call_once(libraryOnce, [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0) throw std::runtime_error("mysql_library_init failed");
    tzset();  // the zone is read once here; time conversions only read it
  });
  // Built on a thread's first pass and destroyed when the thread ends, which pairs
  // mysql_thread_init with mysql_thread_end.
  thread_local ThreadGuard guard;
  (void)guard;
}

void Close::operator()(MYSQL* m) const noexcept { mysql_close(m); }
void Close::operator()(MYSQL_STMT* s) const noexcept { mysql_stmt_close(s); }
void Close::operator()(MYSQL_RES* r) const noexcept { mysql_free_result(r); }

ErrorInfo LastError(MYSQL* m) { return ErrorInfo{mysql_errno(m), mysql_sqlstate(m), mysql_error(m)}; }

ErrorInfo LastError(MYSQL_STMT* s) {
  return ErrorInfo{mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s)};
}

bool IsClientError(unsigned code) { return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR; }

bool IsServerGone(unsigned code) { return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST; }

bool IsLinkLost(unsigned code) {
  // For example 2013 (connection lost) lies in the client range and ends the link; 1062 (duplicate
  // key) does not, so the connection stays usable.
  return IsClientError(code) || code == ER_CONNECTION_KILLED || code == ER_SERVER_SHUTDOWN;
}

bool PeerClosed(MYSQL* m) {
  const auto fd = mysql_get_socket(m);
  if (fd < 0) return true;
  char byte = 0;
  // MSG_PEEK leaves a waiting byte in the socket, and MSG_DONTWAIT makes an empty one return -1 at
  // once. Both 0 (end of stream) and 1 (a byte) count as closed.
  const auto n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Nothing to read is the healthy state.
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

Conn TryConnect(const ConnectOptions& o, ErrorInfo& err) {
  EnterThread();
  Conn conn(mysql_init(nullptr));
  if (!conn) {
    err = ErrorInfo{CR_OUT_OF_MEMORY, "HY000", "mysql_init failed: out of memory"};
    return nullptr;
  }
  MYSQL* m = conn.get();
  const unsigned protocol = o.UnixSocket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;  // "localhost" too over TCP
  const my_bool off = 0;
  const unsigned noLocalFiles = 0;  // a server may not read client files
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, o.Charset.c_str());
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
  if (o.ConnectTimeoutSeconds > 0) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &o.ConnectTimeoutSeconds);
  if (o.ReadTimeoutSeconds > 0) mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &o.ReadTimeoutSeconds);
  if (o.WriteTimeoutSeconds > 0) mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &o.WriteTimeoutSeconds);
  const char* host = o.UnixSocket ? nullptr : o.Host.c_str();
  const char* socket = o.UnixSocket ? o.Host.c_str() : nullptr;
  const char* schema = o.Schema.empty() ? nullptr : o.Schema.c_str();
  // No client flags: in particular never CLIENT_MULTI_STATEMENTS.
  if (mysql_real_connect(m, host, o.User.c_str(), o.Password.c_str(), schema, o.Port, socket, 0) == nullptr) {
    // Copied out before the return, because conn still owns the handle and closes it on the way
    // out.
    err = LastError(m);
    return nullptr;
  }
  return conn;
}

}  // namespace mysqlx
