/*
 * Splits a comma-separated header value into trimmed views and compares them exactly, case
 * included, either to spot the marker or to take the entry after it.
 */
#include "base/httpx/ws_token_protocol.hpp"

#include <vector>

namespace httpx {

namespace {

/// The comma-separated entries of a header value, blanks around them removed.
std::vector<std::string_view> entries(std::string_view header) {
  std::vector<std::string_view> out;
  while (!header.empty()) {
    const auto comma = header.find(',');
    auto piece = header.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    // Empty pieces between commas are kept, so "korvane.token,,x" gives an empty token, not x.
    out.push_back(piece);
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

std::string TokenFromProtocols(std::string_view header) {
  const auto list = entries(header);
  // Written as i + 1 because size() - 1 would wrap around for an empty list.
  for (std::size_t i = 0; i + 1 < list.size(); ++i)
    if (list[i] == kTokenProtocol) return std::string(list[i + 1]);
  return {};
}

bool OffersTokenProtocol(std::string_view header) {
  for (const auto e : entries(header))
    if (e == kTokenProtocol) return true;
  return false;
}

}  // namespace httpx
