#pragma once
// The HTTP/1.1 listener. Connections are read and written on a small pool of
// I/O threads; every request is routed and handled on a separate pool of
// worker threads (business functions block on MySQL and SSH), which also
// writes the answer as far as the socket takes it without waiting; the rest
// is written from the I/O threads. Requests wait in the worker queue when all
// workers are busy; none is dropped.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace httpx {

class Engine;

struct ServerOptions {
  std::string Address = "0.0.0.0";
  std::uint16_t Port = 0;
  int IoThreads = 0;  // 0: up to 4, by the cores the process may use
  int Workers = 0;    // 0: 2 per usable core, at least 16
  std::chrono::seconds ReadTimeout{30};  // request headers, and idle keep-alive connections
  std::uint64_t MaxBodyBytes = 256ull << 20;
  /// Called once the listener is open, with the bound port and a function
  /// that makes ListenAndServe return (the console itself never stops).
  std::function<void(std::uint16_t port, std::function<void()> stop)> OnListening;
};

/// Serves engine until the process ends. Throws std::system_error when the
/// listener cannot be opened.
void ListenAndServe(const Engine& engine, const ServerOptions& options);

}  // namespace httpx
