/*
 * Translates the loaded server settings into httpx options, hooks up what happens once the port is
 * bound and when a graceful stop begins, then hands control to ListenAndServe. Readiness passes
 * from the bound listener to the log and the service manager. Stopping passes through the health
 * state, the service manager and the optional metrics server to the caller's hook.
 */
#include "base/starter/web_server.hpp"

#include "base/config/config.hpp"
#include "base/global/global.hpp"
#include "base/httpx/server.hpp"
#include "base/logger/logger.hpp"
#include "base/starter/health.hpp"
#include "base/starter/metrics_server.hpp"
#include "base/starter/service_notify.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace starter {

void RunWebServer(const httpx::Engine& web, std::function<void()> onStopping) {
  const auto& cfg = *global::Config;
  const auto& server = *cfg.Server;
  // The address as the start-up line shows it (the loader checked it): IPv6 in brackets.
  const std::string shown = server.ListenAddress.find(':') == std::string::npos ? server.ListenAddress
                                                                          : "[" + server.ListenAddress + "]";
  // The port text must bring its own colon: "::1" is shown as "[::1]" and ends as "[::1]:8080".
  // The shown address is copied in because OnListening keeps its own copy of this lambda.
  const auto announce = [&cfg, shown](const std::string& port) {
    const auto address = shown + port;
    if (cfg.App) {
      global::Log->Info(cfg.App->GetAppInfo() + "- Listening and serving HTTP on " + address);
    } else {
      global::Log->Info("Listening and serving HTTP on " + address);
    }
  };
  httpx::ServerOptions opts;
  // Port 0 lets the system choose: the line then names the port it chose,
  // once it is bound, so that whoever started the console can connect. The
  // service manager hears of readiness once the port is bound.
  if (server.Port != 0) announce(server.GetPort());
  opts.OnListening = [announce, fixed = server.Port != 0, host = server.ListenAddress](std::uint16_t port,
                                                                                       const std::function<void()>&) {
    // A fixed port was already logged before binding, so only a port chosen by the system is
    // announced here.
    if (!fixed) announce(":" + std::to_string(port));
    NotifyReady(host, port);
  };
  opts.Address = server.ListenAddress;
  opts.Port = static_cast<std::uint16_t>(server.Port);
  opts.Workers = static_cast<int>(server.Workers);
  opts.ReadTimeout = std::chrono::seconds(server.ReadTimeoutSeconds > 0 ? server.ReadTimeoutSeconds : 30);
  // From here on, a setting that fails its test leaves the default of ServerOptions in place. Zero
  // fails for MaxBodyBytes and MaxConnections, but is passed on for the rate, grace, ping and idle
  // settings.
  if (server.MaxBodyBytes > 0) opts.MaxBodyBytes = static_cast<std::uint64_t>(server.MaxBodyBytes);
  if (server.MinBodyRate >= 0) opts.MinBodyRate = static_cast<std::uint64_t>(server.MinBodyRate);
  if (server.MaxConnections > 0) opts.MaxConnections = static_cast<std::size_t>(server.MaxConnections);
  if (server.ShutdownGraceSeconds >= 0) opts.ShutdownGrace = std::chrono::seconds(server.ShutdownGraceSeconds);
  if (server.WsPingIntervalSeconds >= 0) opts.WsPingInterval = std::chrono::seconds(server.WsPingIntervalSeconds);
  if (server.WsIdleTimeoutSeconds >= 0) opts.WsIdleTimeout = std::chrono::seconds(server.WsIdleTimeoutSeconds);
  opts.HandleSignals = true;
  std::unique_ptr<MetricsServer> metricsServer;
  if (server.Metrics && !server.MetricsListen.empty()) metricsServer = std::make_unique<MetricsServer>(server.MetricsListen);
  // The lambda holds a plain pointer, so metricsServer has to stay in scope while the server runs.
  // The caller's hook is tested first because calling an empty std::function throws.
  opts.OnStopping = [m = metricsServer.get(), onStopping = std::move(onStopping)] {
    MarkStopping();
    NotifyStopping();
    if (m) m->Stop();
    if (onStopping) onStopping();
  };
  httpx::ListenAndServe(web, opts);
}

}  // namespace starter
