#pragma once
// The route parameters machineId of every machine route and fileId of the
// machine file routes.
#include <cstdint>

namespace httpx { class HttpCtx; }

namespace apis {

/// The path parameter machineId read as a decimal number; raises the
/// business error "machineId错误" when it is 0 or not a number.
std::uint64_t GetMachineId(const httpx::HttpCtx& g);

/// The path parameter fileId read as a decimal number, negative ones included
/// (they name no entry); raises the business error "fileId错误" when it is 0
/// or not a number.
std::uint64_t GetMachineFileId(const httpx::HttpCtx& g);

}  // namespace apis
