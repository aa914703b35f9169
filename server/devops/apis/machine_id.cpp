/*
 * Parses the ids in a route's path with std::from_chars and folds empty, overflowing or partly
 * numeric text such as "12a" into 0, so that one check raises the business error.
 */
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

std::uint64_t GetMachineFileId(const httpx::HttpCtx& g) {
  const auto text = g.Param("fileId");
  std::int64_t id = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars accepts a minus sign but no plus, so a leading plus is skipped by hand.
  if (begin != end && *begin == '+') ++begin;
  const auto [stop, err] = std::from_chars(begin, end, id);
  if (err != std::errc() || stop != end) id = 0;
  biz::IsTrue(id != 0, "fileId错误");
  return static_cast<std::uint64_t>(id);
}

}  // namespace apis
