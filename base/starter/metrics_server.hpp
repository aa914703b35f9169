#pragma once
// GET /metrics on a listener of its own (server.metrics-listen), so that the
// scraper reaches an address the proxy does not expose.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httpx { class Engine; }

namespace starter {

class MetricsServer {
 public:
  /// Listens on address ("HOST:PORT", an IPv6 address in brackets; port 0:
  /// any free one) and logs the address it bound; throws when address is
  /// malformed or cannot be bound.
  explicit MetricsServer(const std::string& address);
  /// Stops the listener and waits for it.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  /// Stops the listener (from any thread); it ends once its requests did.
  void Stop();

 private:
  std::unique_ptr<httpx::Engine> engine_;
  std::mutex mu_;
  std::function<void()> stop_;  // under mu_; empty once stopped or ended
  std::thread thread_;
};

}  // namespace starter
