// The HTTP/1.1 and WebSocket listener: accepting, the I/O threads, stopping.
// The pieces live in their own units: listener.hpp (what the connections
// share), http_session.* (one HTTP connection, the request's life from header
// to answer), ws_session.* (a connection taken over as a WebSocket).
//
// Threads. A few I/O threads run every socket operation; each connection's
// operations run on its own strand, with at most one read or one write in
// flight at a time. Nothing on an I/O thread blocks. Business functions (which
// wait on MySQL or on remote machines) and the pieces of streamed answers run
// on the work pool (work_pool.hpp): it keeps a core of threads and grows by a
// thread whenever work arrives while all are busy, so a handler that waits an
// hour on a remote machine holds one thread of its own and never the capacity
// that sign-in or the sys routes need; surplus threads end after a minute of
// idleness. A worker produces the answer, then hands it to the connection's
// strand, which writes it; no worker touches a socket. Accepted sockets have
// TCP keepalive, so that a peer gone without a FIN is found also where
// nothing is written.
//
// Pressure and stopping. Connections beyond MaxConnections are closed as they
// are accepted (logged once per episode); when accept runs out of descriptors
// it backs off instead of spinning. SIGTERM or SIGINT stops accepting, closes
// idle connections and WebSockets (1001), lets requests in flight and
// background work finish for the grace period; background work still running
// then is asked to stop and gets a few seconds to end (BackgroundWork), then
// ListenAndServe returns once every connection is gone (the I/O context
// outlives every WebSocket, which other threads post to); when the grace
// period cut work off, the process ends there with status 1. A second signal
// ends the process at once. No exception escapes an I/O thread: a failure ends
// the one connection whose handler failed, logged.
#include "base/httpx/server.hpp"

#include "base/httpx/http_session.hpp"
#include "base/httpx/io_thread.hpp"
#include "base/httpx/listener.hpp"
#include "base/httpx/multipart.hpp"
#include "base/httpx/ws_session.hpp"
#include "base/metrics/metrics.hpp"
#include "base/httpx/log.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace httpx {

namespace {

using detail::Listener;
using detail::LogError;
using detail::LogInfo;
using detail::LogWarn;
using detail::ServeHttp;

// After the grace period, what background work that was asked to stop gets
// to end (and clean up after itself) before the process ends.
constexpr std::chrono::seconds kCutWait{5};

// TCP keepalive: an idle connection whose peer vanished without a FIN (a
// laptop asleep, a dropped route) is found by the kernel after about two
// minutes of silence.
void SetKeepAlive(tcp::socket& socket) {
  beast::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(60), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(10), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(6), ignored);
}

class Acceptor {
 public:
  Acceptor(asio::io_context& ioc, Listener& listener, const ServerOptions& opts)
      : ioc_(ioc), strand_(asio::make_strand(ioc)), acceptor_(strand_), retry_(strand_), grace_(strand_),
        poll_(strand_), signals_(strand_), listener_(listener), opts_(opts) {
    Open();
  }

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  void Run() {
    if (opts_.HandleSignals) {
      signals_.add(SIGTERM);
      signals_.add(SIGINT);
      WaitSignal();
    }
    DoAccept();
  }

  /// Starts the graceful stop from any thread.
  void Stop() {
    asio::post(strand_, [this] { BeginStop("stop requested"); });
  }

 private:
  void Open() {
    beast::error_code ec;
    if (opts_.Address.empty()) {
      // One IPv6 socket that takes IPv4 too (v4-mapped); IPv4 alone where the
      // machine has no IPv6.
      const tcp::endpoint v6(asio::ip::address_v6::any(), opts_.Port);
      acceptor_.open(v6.protocol(), ec);
      if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
      if (!ec) {
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(v6, ec);
        if (!ec) {
          acceptor_.listen(asio::socket_base::max_listen_connections);
          return;
        }
        if (ec == asio::error::address_in_use) throw std::system_error(ec, "bind");
      }
      if (acceptor_.is_open()) acceptor_.close(ec);
      OpenOn(tcp::endpoint(asio::ip::address_v4::any(), opts_.Port));
      return;
    }
    OpenOn(tcp::endpoint(asio::ip::make_address(opts_.Address), opts_.Port));
  }

  void OpenOn(const tcp::endpoint& endpoint) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);  // throws std::system_error, e.g. when the port is in use
    acceptor_.listen(asio::socket_base::max_listen_connections);
  }

  void DoAccept() {
    acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
      OnAccept(ec, std::move(socket));
    });
  }

  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (stopping_ || ec == asio::error::operation_aborted) return;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      // The pending connection stays in the backlog: retrying at once would
      // spin. Logged at most every 10 s, however often it flaps.
      const auto now = std::chrono::steady_clock::now();
      if (!descriptorLogged_ || now - descriptorLog_ >= std::chrono::seconds(10)) {
        LogError("accept: " + ec.message() + "; retrying every 100 ms until descriptors are free");
        descriptorLogged_ = true;
        descriptorLog_ = now;
      }
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](beast::error_code e) {
        if (!e && !stopping_) DoAccept();
      });
      return;
    }
    if (!ec) {
      if (listener_.Connections() >= opts_.MaxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
        if (refused_++ == 0)
          LogWarn("connection limit of " + std::to_string(opts_.MaxConnections) + " reached; new connections are closed");
      } else {
        if (refused_ > 0) {
          LogWarn("connection limit no longer reached; " + std::to_string(refused_) + " connections were closed meanwhile");
          refused_ = 0;
        }
        socket.set_option(tcp::no_delay(true), ec);
        SetKeepAlive(socket);
        ServeHttp(std::move(socket), listener_);
      }
    }
    DoAccept();
  }

  void WaitSignal() {
    signals_.async_wait([this](beast::error_code ec, int signo) {
      if (ec) return;
      if (stopping_) {
        LogWarn("second signal " + std::to_string(signo) + ": ending at once");
        RemoveSpoolFiles();
        std::_Exit(1);
      }
      BeginStop("signal " + std::to_string(signo));
      WaitSignal();
    });
  }

  void BeginStop(const std::string& why) {
    if (stopping_) return;
    stopping_ = true;
    if (opts_.OnStopping) {
      try {
        opts_.OnStopping();
      } catch (const std::exception& e) {
        LogError(std::string("stopping failed: ") + e.what());
      }
    }
    LogInfo(why + ": no new connections; waiting up to " + std::to_string(opts_.ShutdownGrace.count()) +
            " s for requests in flight");
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    listener_.ShutdownAll();
    grace_.expires_after(opts_.ShutdownGrace);
    grace_.async_wait([this](beast::error_code e) {
      if (e) return;
      LogWarn("grace period over with " + std::to_string(listener_.Connections()) + " connections open");
      Finish();
    });
    Poll();
  }

  void Poll() {
    if (listener_.Connections() == 0 && listener_.pool().Pending() == 0) return Finish();
    poll_.expires_after(std::chrono::milliseconds(20));
    poll_.async_wait([this](beast::error_code e) {
      if (!e) Poll();
    });
  }

  void Finish() {
    grace_.cancel();
    poll_.cancel();
    signals_.cancel();
    ioc_.stop();
  }

  asio::io_context& ioc_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_, grace_, poll_;
  asio::signal_set signals_;
  Listener& listener_;
  const ServerOptions& opts_;
  bool stopping_ = false;
  bool descriptorLogged_ = false;
  std::chrono::steady_clock::time_point descriptorLog_;
  std::uint64_t refused_ = 0;
};

// Runs the I/O loop until it is stopped. A handler that throws ends only the
// connection whose handler it was (its session is released with the handler),
// never the thread or the process.
void RunIo(asio::io_context& ioc) {
  const IoThreadScope io;
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      LogError(std::string("connection ended by a failure: ") + e.what());
    } catch (...) {
      LogError("connection ended by a failure");
    }
  }
}

// The cores this process may run on (its affinity mask, e.g. under taskset),
// which can be fewer than the machine has.
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Lets the process open as many descriptors as its hard limit allows: every
// connection holds one.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

// The listener's figures among the metrics while it lives.
class ListenerGauges {
 public:
  explicit ListenerGauges(Listener& l) {
    metrics::SetGauge("korvane_http_connections_open", "HTTP connections open (WebSockets included).",
                      [&l] { return static_cast<double>(l.Connections()); });
    metrics::SetGauge("korvane_worker_threads", "Threads of the pool that runs business functions.",
                      [&l] { return static_cast<double>(l.pool().Threads()); });
    metrics::SetGauge("korvane_worker_threads_busy", "Threads of that pool running a task now.",
                      [&l] { return static_cast<double>(l.pool().Running()); });
    metrics::SetGauge("korvane_websockets_open", "WebSocket sessions alive.",
                      [] { return static_cast<double>(detail::OpenWebSockets()); });
  }
  ~ListenerGauges() {
    for (const char* name : {"korvane_http_connections_open", "korvane_worker_threads", "korvane_worker_threads_busy",
                             "korvane_websockets_open"})
      metrics::SetGauge(name, "", nullptr);
  }
  ListenerGauges(const ListenerGauges&) = delete;
  ListenerGauges& operator=(const ListenerGauges&) = delete;
};

void ListenAndServe(const Engine& engine, const ServerOptions& options) {
  const int cores = usableCores();
  const int ioThreads = options.IoThreads > 0 ? options.IoThreads : std::min(4, cores);
  const int workerCount = options.Workers > 0 ? options.Workers : std::max(16, 2 * cores);
  RaiseDescriptorLimit();

  // Declared before the I/O context: sessions that the context still holds
  // when it goes leave the listener's registry as they are destroyed.
  Listener listener(engine, options, static_cast<std::size_t>(workerCount));
  std::optional<ListenerGauges> gauges;
  if (options.PublishGauges) gauges.emplace(listener);
  asio::io_context ioc(ioThreads);
  Acceptor acceptor(ioc, listener, options);
  if (options.OnListening) options.OnListening(acceptor.Port(), [&acceptor] { acceptor.Stop(); });
  acceptor.Run();
  std::vector<std::thread> threads;
  for (int i = 1; i < ioThreads; ++i) threads.emplace_back([&ioc] { RunIo(ioc); });
  RunIo(ioc);
  for (auto& t : threads) t.join();
  listener.background().Cut(kCutWait);
  if (listener.pool().Pending() != 0 || listener.Connections() != 0) {
    // Cut off by the grace period: handlers still blocked cannot be waited
    // for, and connections still open (a terminal whose shell did not end)
    // may yet be posted to from other threads, so nothing here is torn down.
    LogWarn(std::to_string(listener.pool().Pending()) + " requests still running after the grace period (" +
            std::to_string(listener.Connections()) + " connections open); ending");
    LogInfo("server stopped");
    RemoveSpoolFiles();  // uploads still arriving: nobody else removes their files now
    std::_Exit(1);
  }
  // No connection is left that another thread could post to: the I/O
  // context may go.
  listener.pool().Stop(true);
  LogInfo("server stopped");
}

}  // namespace httpx
