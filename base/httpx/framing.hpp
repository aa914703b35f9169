#pragma once
// Checks of a request head that decide whether its message boundaries are
// unambiguous (RFC 9112 sections 2.2, 3.2, 5.2 and 6). A head that fails one is
// answered with the returned status and the connection is closed, so that
// bytes a peer might read as another request are never served.
#include <boost/beast/http/message.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace httpx {

struct HeadFault {
  unsigned Status;  // 400, 413, 431, or 501 for a transfer coding this server does not decode
  std::string Text;
};

/// True when a line of the head starts with a space or tab: obsolete line
/// folding, or whitespace ahead of the first field. head is the raw head as
/// received, up to and including its empty last line.
bool HasFoldedLine(std::string_view head);

/// The fault of a parsed head, or nothing. Transfer-Encoding (all its fields
/// together) must end in "chunked", name it once and nothing else, compared
/// without regard to letter case, and may not appear in an HTTP/1.0 request;
/// Host must appear exactly once in HTTP/1.1 and at most once in HTTP/1.0.
std::optional<HeadFault> FramingFault(const boost::beast::http::request_header<>& head);

/// The answer to a request its parser could not read: 431 for a head (or
/// trailer) too large, 413 for a body over its limit, 400 for what is not
/// HTTP; nothing when the peer merely went (the connection just closes).
std::optional<HeadFault> ReadFault(const boost::system::error_code& ec);

}  // namespace httpx
