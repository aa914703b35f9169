#pragma once
// The id path parameters of the feature routes.
#include <cstdint>

namespace ctx { class ReqCtx; }
namespace httpx { class HttpCtx; }

namespace apis {

/// The path parameter "id" (refused with "id不存在" when 0 or not a number),
/// taken as an unsigned id.
std::uint64_t PathId(const ctx::ReqCtx& rc);

/// The path parameter machineId read as a signed decimal number (-5 and +5
/// pass) and taken as an unsigned id; raises the business error
/// "machineId错误" when it is 0 or not a number.
std::uint64_t GetMachineId(const httpx::HttpCtx& g);

/// The path parameter fileId read as a decimal number, negative ones included
/// (they name no entry); raises the business error "fileId错误" when it is 0
/// or not a number.
std::uint64_t GetMachineFileId(const httpx::HttpCtx& g);

/// The path parameter scriptId; raises "scriptId错误" unless it is a decimal
/// number above 0.
std::uint64_t GetMachineScriptId(const httpx::HttpCtx& g);

/// The path parameter dbId; raises "dbId错误" unless it is a decimal number above 0.
std::uint64_t GetDbId(const httpx::HttpCtx& g);

/// The path parameter savedId; raises "savedId错误" unless it is a decimal number above 0.
std::uint64_t GetSavedQueryId(const httpx::HttpCtx& g);

}  // namespace apis
