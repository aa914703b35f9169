#pragma once
// The route parameter machineId of every machine route.
#include <cstdint>

namespace httpx { class HttpCtx; }

namespace apis {

/// The path parameter machineId read as a signed decimal number (-5 and +5
/// pass) and taken as an unsigned id; raises the business error
/// "machineId错误" when it is 0 or not a number.
std::uint64_t GetMachineId(const httpx::HttpCtx& g);

}  // namespace apis
