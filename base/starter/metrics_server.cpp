/*
 * Runs an HTTP listener for the metrics route on a thread of its own. The constructor waits on a
 * promise that the thread fulfils once it listens, or fails when ListenAndServe throws before
 * that, so a failed bind reaches the caller. The stop function arrives through OnListening and is
 * shared under mu_; the destructor calls it, then joins.
 */
#include "base/starter/metrics_server.hpp"

#include "base/config/host_port.hpp"
#include "base/global/global.hpp"
#include "base/httpx/engine.hpp"
#include "base/httpx/server.hpp"
#include "base/logger/logger.hpp"
#include "base/starter/health.hpp"

#include <future>
#include <stdexcept>

namespace starter {

MetricsServer::MetricsServer(const std::string& address) : engine_(std::make_unique<httpx::Engine>(httpx::Mode::Release)) {
  const auto parsed = config::ParseHostPort(address);
  if (!parsed) throw std::invalid_argument("server.metrics-listen 应为 地址:端口: " + address);
  const auto& where = *parsed;
  InitMetricsRoute(*engine_);
  httpx::ServerOptions opts;
  opts.Address = where.Host;
  opts.Port = where.Port;
  opts.IoThreads = 1;
  opts.Workers = 1;
  opts.MaxWorkers = 4;
  opts.PublishGauges = false;
  auto listening = std::make_shared<std::promise<void>>();
  auto ready = listening->get_future();
  const std::string shown = where.Host.find(':') == std::string::npos ? where.Host : "[" + where.Host + "]";
  opts.OnListening = [this, listening, shown](std::uint16_t port, std::function<void()> stop) {
    {
      std::lock_guard lock(mu_);
      stop_ = std::move(stop);
    }
    global::Log->Info("Serving metrics on " + shown + ":" + std::to_string(port));
    // Must come after stop_ is stored: it releases the constructor, and a Stop that found stop_
    // empty would leave the destructor's join waiting.
    listening->set_value();
  };
  thread_ = std::thread([this, opts, listening] {
    try {
      httpx::ListenAndServe(*engine_, opts);
      // Its stop function names the listener, which is gone now.
      std::lock_guard lock(mu_);
      stop_ = nullptr;
    } catch (const std::exception& e) {
      try {
        listening->set_exception(std::current_exception());
      } catch (const std::future_error&) {  // it was listening already
        global::Log->Error(std::string("metrics listener failed: ") + e.what());
      }
    }
  });
  try {
    ready.get();
  } catch (...) {
    // The destructor does not run when the constructor throws, and destroying a thread not yet
    // joined would end the process.
    thread_.join();
    throw;
  }
}

MetricsServer::~MetricsServer() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void MetricsServer::Stop() {
  std::lock_guard lock(mu_);
  if (stop_) stop_();
  stop_ = nullptr;
}

}  // namespace starter
