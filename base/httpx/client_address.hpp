#pragma once
// The address of the client behind a request: the TCP peer, or, when the peer
// is a trusted reverse proxy, the address that proxy names in
// X-Forwarded-For.
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace httpx {

struct Request;

/// Sets the proxies (addresses, or networks "address/bits", IPv4 or IPv6)
/// whose X-Forwarded-For is believed; empty: none (the peer is the client).
/// Throws std::invalid_argument naming a malformed entry. Called at start-up,
/// before any request.
void SetTrustedProxies(const std::vector<std::string>& entries);

/// The peer's address without its port (IPv6 without brackets); when the peer
/// is trusted, the right-most X-Forwarded-For entry that is not itself a
/// trusted proxy (entries are read from the right, as each proxy appends the
/// address it saw). A malformed entry ends the walk at the last trusted hop.
std::string ClientAddress(const Request& req);

/// The peer as the operation log shows it: "a.b.c.d:port" (an IPv4-mapped
/// IPv6 peer as IPv4) or "[v6]:port".
std::string PeerText(const boost::asio::ip::tcp::endpoint& peer);

/// The address part of "host:port", "[v6]:port" or a bare address.
std::string PeerAddress(std::string_view remote);

}  // namespace httpx
