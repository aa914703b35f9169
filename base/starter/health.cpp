/*
 * Answers liveness, readiness and metrics requests on an HTTP engine. Liveness answers 200 without
 * testing anything; readiness takes its status from notReady, which tries the stopping flag, the
 * database and the permission store in that order and reports the first that fails. MarkStopping
 * sets the flag and nothing here clears it, so readiness stays at 503 from then on.
 */
#include "base/starter/health.hpp"

#include "base/ctx/permission_handler.hpp"
#include "base/global/global.hpp"
#include "base/httpx/engine.hpp"
#include "base/httpx/http_ctx.hpp"
#include "base/metrics/metrics.hpp"
#include "base/model/db.hpp"

#include <boost/json.hpp>

#include <atomic>
#include <exception>

namespace starter {

namespace {

std::atomic<bool> stopping{false};

void answer(httpx::HttpCtx& g, int status, const std::string& reason) {
  boost::json::object body{{"status", status == 200 ? "ok" : "unavailable"}};
  if (!reason.empty()) body["reason"] = reason;
  // Keeps a cache on the way from answering a probe with an old state.
  g.SetHeader("Cache-Control", "no-store");
  g.Write(status, "application/json; charset=utf-8", boost::json::serialize(body));
}

// Why the instance should get no requests now; empty when it should.
std::string notReady() {
  // Tested first, so that a stopping process answers without a round trip to the database.
  if (stopping.load()) return "stopping";
  try {
    if (!global::Db) return "database: not open";
    global::Db->Query("SELECT 1");
  } catch (const std::exception& e) {
    return std::string("database: ") + e.what();
  }
  try {
    ctx::permissionCodeRegistry().Check();
  } catch (const std::exception& e) {
    return std::string("permission store: ") + e.what();
  }
  return {};
}

}  // namespace

void InitHealthRoutes(httpx::Engine& web) {
  web.Handle("GET", "/healthz", [](httpx::HttpCtx& g) { answer(g, 200, ""); });
  web.Handle("GET", "/readyz", [](httpx::HttpCtx& g) {
    const auto why = notReady();
    answer(g, why.empty() ? 200 : 503, why);
  });
}

void InitMetricsRoute(httpx::Engine& web) {
  metrics::Enable();
  metrics::SetGauge("korvane_mysql_connections_in_use", "Connections of the console database's pool in use.", [] {
    // The pool is looked up at each call, so the gauge reads 0 while no database is open.
    return global::Db ? static_cast<double>(global::Db->Stats().InUse) : 0.0;
  });
  metrics::SetGauge("korvane_mysql_connections_open", "Connections of the console database's pool open.", [] {
    return global::Db ? static_cast<double>(global::Db->Stats().Open) : 0.0;
  });
  web.Handle("GET", "/metrics", [](httpx::HttpCtx& g) {
    g.SetHeader("Cache-Control", "no-store");
    g.Write(200, "text/plain; version=0.0.4; charset=utf-8", metrics::Text());
  });
}

void MarkStopping() { stopping.store(true); }

}  // namespace starter
