/*
 * Serves the built-in OpenAPI document as JSON.
 */
#include "server/initialize/api_reference.hpp"

#include "base/httpx/engine.hpp"

namespace initialize {

void InitApiReferenceRoute(const httpx::RouterGroup& api) {
  httpx::RouteOptions options;
  options.Inline = true;
  options.Demands = "open";
  api.Handle("GET", "openapi.json", [](httpx::HttpCtx& g) {
    // Clients may store the document but must revalidate it before each reuse.
    g.SetHeader("Cache-Control", "no-cache");
    g.Write(200, "application/json", std::string(ApiReferenceDocument()));
  }, options);
}

}  // namespace initialize
