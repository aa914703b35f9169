#pragma once
// The route parameters of the machine routes.
#include <cstdint>

namespace httpx { class HttpCtx; }

namespace apis {

/// The path parameter machineId read as a decimal number; raises the
/// business error "machineId错误" when it is 0 or not a number.
std::uint64_t GetMachineId(const httpx::HttpCtx& g);
/// The path parameter scriptId read as a decimal number; raises the business
/// error "scriptId错误" unless it is greater than 0.
std::uint64_t GetMachineScriptId(const httpx::HttpCtx& g);

}  // namespace apis
