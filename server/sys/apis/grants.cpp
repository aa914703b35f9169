/*
 * Turns comma-separated id text into numbers, and id lists into JSON, for the grant routes.
 */
#include "server/sys/apis/grants.hpp"

#include "base/utils/json.hpp"

#include <charconv>

namespace apis {

std::vector<std::uint64_t> ParseIds(std::string_view text) {
  std::vector<std::uint64_t> ids;
  while (true) {
    const auto comma = text.find(',');
    const auto part = text.substr(0, comma);
    std::uint64_t id = 0;
    const auto [end, err] = std::from_chars(part.data(), part.data() + part.size(), id);
    // The whole part must parse: "3,x4,5 ,,7" gives 3 and 7, because from_chars skips no spaces
    // and "5 " leaves a rest.
    if (err == std::errc() && end == part.data() + part.size() && id != 0) ids.push_back(id);
    if (comma == std::string_view::npos) return ids;
    text.remove_prefix(comma + 1);
  }
}

boost::json::value IdsJson(const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return nullptr;
  return utils::ToJson(ids);
}

}  // namespace apis
