#pragma once
// Cross-origin handling: the five headers on every answer, and 204 to OPTIONS.
#include "base/httpx/engine.hpp"

namespace middleware {

httpx::Middleware Cors();

}  // namespace middleware
