#pragma once
// The OpenAPI document of the console's routes (docs/openapi.json, compiled
// in) and the route that serves it.
#include <string_view>

namespace httpx { class RouterGroup; }

namespace initialize {

/// The document, byte for byte as in the repository.
std::string_view ApiReferenceDocument();

/// GET openapi.json below the group: the document, to anyone (it names
/// routes, codes and shapes, no secret; tools fetch it without a token).
void InitApiReferenceRoute(const httpx::RouterGroup& api);

}  // namespace initialize
