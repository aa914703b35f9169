/*
 * Turns parser errors and parsed or raw request heads into a status and text to answer with, or
 * nothing when there is no fault. The checks share no state. The session runs HasFoldedLine while
 * the raw head is still in its read buffer, then FramingFault before it looks up a route.
 */
#include "base/httpx/framing.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <vector>

namespace httpx {

namespace http = boost::beast::http;

namespace {

std::string_view trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  // Past this check at least one character is kept, so the search from the end cannot fail.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The codings of every Transfer-Encoding field in order; empty list elements
// are skipped as the list rule allows.
std::vector<std::string_view> transferCodings(const http::request_header<>& head) {
  // The views point into head's own storage, so they hold only while head lives unchanged.
  std::vector<std::string_view> codings;
  const auto [first, last] = head.equal_range(http::field::transfer_encoding);
  for (auto f = first; f != last; ++f) {
    std::string_view rest = f->value();
    for (;;) {
      const auto comma = rest.find(',');
      if (const auto c = trimmed(rest.substr(0, comma)); !c.empty()) codings.push_back(c);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return codings;
}

}  // namespace

std::optional<HeadFault> ReadFault(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return HeadFault{431, "request header too large"};
  if (ec == http::error::body_limit) return HeadFault{413, "request body too large"};
  // Errors of other categories, such as socket failures, fall through to nothing, as do the two
  // excluded here.
  if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message)
    return HeadFault{400, "bad request"};
  return std::nullopt;
}

bool HasFoldedLine(std::string_view head) {
  for (auto at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size(); at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return true;
  }
  return false;
}

std::optional<HeadFault> FramingFault(const http::request_header<>& head) {
  const auto hosts = head.count(http::field::host);
  if (hosts > 1) return HeadFault{400, "more than one Host field"};
  if (hosts == 0 && head.version() >= 11) return HeadFault{400, "no Host field"};
  // An absent field ends the check here, while a present but empty one goes on and fails below.
  if (head.find(http::field::transfer_encoding) == head.end()) return std::nullopt;
  if (head.version() < 11) return HeadFault{400, "transfer coding in an HTTP/1.0 request"};
  const auto codings = transferCodings(head);
  if (codings.empty() || !boost::beast::iequals(codings.back(), "chunked"))
    return HeadFault{400, "the last transfer coding is not chunked"};
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (boost::beast::iequals(codings[i], "chunked")) return HeadFault{400, "chunked applied twice"};
  }
  // The last coding is chunked and no earlier one is, so "gzip, chunked" gets 501, while "chunked,
  // gzip" already got 400.
  if (codings.size() > 1) return HeadFault{501, "transfer coding not implemented"};
  return std::nullopt;
}

}  // namespace httpx
