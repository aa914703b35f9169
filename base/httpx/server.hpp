#pragma once
// The HTTP/1.1 and WebSocket listener; its design is described at the top of
// server.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace httpx {

class Engine;

struct ServerOptions {
  std::string Address;  // empty: every interface, IPv6 and IPv4 (v4-mapped) on one socket
  std::uint16_t Port = 0;
  int IoThreads = 0;  // 0: up to 4, by the cores the process may use
  int Workers = 0;    // threads kept for business functions; 0: 2 per usable core, at least 16
  int MaxWorkers = 4096;  // the most threads blocking work may grow to
  std::chrono::seconds ReadTimeout{30};  // request headers, idle keep-alive, a stalled body
  std::uint64_t MaxBodyBytes = 32ull << 20;  // a buffered (JSON) request body
  std::uint64_t MinBodyRate = 1024;  // bytes per second a body must keep up, measured per read timeout
  std::size_t MaxConnections = 10000;
  std::chrono::seconds ShutdownGrace{10};  // for requests in flight after SIGTERM or SIGINT
  std::chrono::seconds WsPingInterval{30};  // a ping to every WebSocket this often; 0: none
  std::chrono::seconds WsIdleTimeout{90};   // a WebSocket silent this long (pongs count) is ended; 0: never
  bool HandleSignals = false;  // SIGTERM and SIGINT stop the listener gracefully
  /// Called once the listener is open, with the bound port and a function
  /// that stops the listener gracefully and makes ListenAndServe return.
  std::function<void(std::uint16_t port, std::function<void()> stop)> OnListening;
  /// Called once when the graceful stop begins, on an I/O thread (must not
  /// block): readiness turns false, and work the listener does not know of
  /// (shells kept without a socket, a metrics listener) ends with it.
  std::function<void()> OnStopping;
  /// Whether its connections and worker threads show among the metrics.
  bool PublishGauges = true;
};

/// Serves engine until it is stopped (by a signal when HandleSignals is set,
/// or through OnListening's function) and every request and connection has
/// ended. When the grace period runs out first, the process ends with exit
/// status 1 instead of returning. Throws std::system_error when the listener
/// cannot be opened.
void ListenAndServe(const Engine& engine, const ServerOptions& options);

}  // namespace httpx
