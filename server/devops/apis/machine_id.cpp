#include "server/devops/apis/machine_id.hpp"

#include <charconv>

#include "base/biz/assert.hpp"
#include "base/httpx/http_ctx.hpp"

namespace apis {

std::uint64_t GetMachineId(const httpx::HttpCtx& g) {
  const auto text = g.Param("machineId");
  std::uint64_t id = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (err != std::errc() || end != text.data() + text.size()) id = 0;
  biz::IsTrue(id != 0, "machineId错误");
  return id;
}

std::uint64_t GetMachineScriptId(const httpx::HttpCtx& g) {
  const auto text = g.Param("scriptId");
  std::int64_t id = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (err != std::errc() || end != text.data() + text.size()) id = 0;
  biz::IsTrue(id > 0, "scriptId错误");
  return static_cast<std::uint64_t>(id);
}

}  // namespace apis
