#pragma once
// The route table: static content, cross-origin handling, and the /api group
// into which every feature registers its routes.
#include "base/httpx/engine.hpp"

#include <functional>
#include <memory>

namespace initialize {

/// Extra routes registered into the /api group after the features' (used by
/// test servers).
using ApiRoutes = std::function<void(const httpx::RouterGroup& api)>;

std::unique_ptr<httpx::Engine> InitRouter(const ApiRoutes& extra = {});

}  // namespace initialize
