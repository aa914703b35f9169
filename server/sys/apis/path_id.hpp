#pragma once
// The path parameter id of the sys routes.
#include "base/ctx/req_ctx.hpp"
#include "base/httpx/request.hpp"

#include <cstdint>

namespace apis {

/// The path parameter "id" (refused with "id不存在" when 0 or not a number),
/// taken as an unsigned id.
inline std::uint64_t PathId(const ctx::ReqCtx& rc) {
  return static_cast<std::uint64_t>(httpx::PathParamInt(*rc.HttpCtx, "id"));
}

}  // namespace apis
