#include "base/ctx/path_ids.hpp"

#include "base/biz/assert.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/httpx/http_ctx.hpp"
#include "base/httpx/request.hpp"
#include "base/utils/str_utils.hpp"

#include <string>
#include <string_view>

namespace apis {
namespace {

// The named parameter as a positive id; refused with msg otherwise (a text
// that does not parse counts as 0).
std::uint64_t positiveId(const httpx::HttpCtx& g, std::string_view name, const std::string& msg) {
  const auto id = utils::ParseInt(g.Param(name)).value_or(0);
  biz::IsTrue(id > 0, msg);
  return static_cast<std::uint64_t>(id);
}

// The named parameter as a non-zero id, a negative one taken as an unsigned
// id that names nothing (refused where the record is looked up); refused with
// msg when 0 or not a number.
std::uint64_t nonZeroId(const httpx::HttpCtx& g, std::string_view name, const std::string& msg) {
  const auto id = utils::ParseInt(g.Param(name)).value_or(0);
  biz::IsTrue(id != 0, msg);
  return static_cast<std::uint64_t>(id);
}

}  // namespace

std::uint64_t PathId(const ctx::ReqCtx& rc) {
  return static_cast<std::uint64_t>(httpx::PathParamInt(*rc.HttpCtx, "id"));
}

std::uint64_t GetMachineId(const httpx::HttpCtx& g) { return nonZeroId(g, "machineId", "machineId错误"); }

std::uint64_t GetMachineFileId(const httpx::HttpCtx& g) { return nonZeroId(g, "fileId", "fileId错误"); }

std::uint64_t GetMachineScriptId(const httpx::HttpCtx& g) { return positiveId(g, "scriptId", "scriptId错误"); }

std::uint64_t GetDbId(const httpx::HttpCtx& g) { return positiveId(g, "dbId", "dbId错误"); }

std::uint64_t GetSavedQueryId(const httpx::HttpCtx& g) { return positiveId(g, "savedId", "savedId错误"); }

}  // namespace apis
