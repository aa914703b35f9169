#include "server/devops/apis/machine_id.hpp"

#include <charconv>

#include "base/biz/assert.hpp"
#include "base/httpx/http_ctx.hpp"

namespace apis {

std::uint64_t GetMachineId(const httpx::HttpCtx& g) {
  const auto text = g.Param("machineId");
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+' && b + 1 != e && *(b + 1) != '-') ++b;
  std::int64_t id = 0;
  const auto [end, err] = std::from_chars(b, e, id);
  if (err != std::errc() || end != e) id = 0;
  biz::IsTrue(id != 0, "machineId错误");
  // A negative id names no machine; it is refused where the machine is looked up.
  return static_cast<std::uint64_t>(id);
}

}  // namespace apis
