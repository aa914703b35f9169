/*
 * Builds the HTTP engine from the server settings and hands its ownership to the caller.
 * InitFeatures must have run before, since the feature routers use the objects it creates.
 */
#include "server/initialize/router.hpp"

#include "base/config/config.hpp"
#include "base/global/global.hpp"
#include "base/middleware/cors.hpp"
#include "base/starter/health.hpp"
#include "server/initialize/api_reference.hpp"
#include "server/initialize/features.hpp"

namespace initialize {

std::unique_ptr<httpx::Engine> InitRouter(const ApiRoutes& extra) {
  const auto& server = *global::Config->Server;
  auto web = std::make_unique<httpx::Engine>(httpx::ParseMode(server.Model));
  for (const auto& s : server.Statics) web->Static(s.RelativePath, s.Root);
  for (const auto& f : server.StaticFiles) web->StaticFile(f.RelativePath, f.Filepath);
  if (server.Cors) web->Use(middleware::Cors());
  starter::InitHealthRoutes(*web);
  // With metrics-listen, /metrics is served on that listener alone (RunWebServer).
  if (server.Metrics && server.MetricsListen.empty()) starter::InitMetricsRoute(*web);

  const auto api = web->Group("/api");
  InitFeatureRouters(api);
  InitApiReferenceRoute(api);
  // An empty std::function tests false, so the default argument adds no routes; calling it
  // unchecked would throw std::bad_function_call.
  if (extra) extra(api);
  return web;
}

}  // namespace initialize
