/*
 * Finds the client's address by walking X-Forwarded-For backwards, starting from the TCP peer,
 * through the networks in trusted. SetTrustedProxies parses its entries into that list, which is
 * read without a lock and so must be set before requests are served. Addresses are compared as 16
 * bytes under a prefix mask, while the results stay text.
 */
#include "base/httpx/client_address.hpp"

#include "base/httpx/http_ctx.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace httpx {

namespace {

// An address as 16 bytes: IPv4 as its IPv4-mapped IPv6 form, so that one
// comparison serves both families.
using Bytes = std::array<std::uint8_t, 16>;

struct Network {
  Bytes Base{};
  // Leading bits that must match, counted over the 16-byte form.
  int Bits = 128;
};

std::vector<Network> trusted;

std::optional<Bytes> parseAddress(const std::string& text) {
  Bytes b{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    b[10] = b[11] = 0xff;
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v4.s_addr);
    for (int i = 0; i < 4; ++i) b[12 + i] = p[i];
    return b;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    for (int i = 0; i < 16; ++i) b[i] = v6.s6_addr[i];
    return b;
  }
  return std::nullopt;
}

// Only for text that parseAddress accepted, where a colon marks IPv6.
bool isV4(const std::string& text) { return text.find(':') == std::string::npos; }

bool contains(const Network& n, const Bytes& a) {
  int bits = n.Bits;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // With 108 bits, bytes 0 to 12 are compared whole and byte 13 under the mask 0xf0; the rest is
    // ignored.
    const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff);
    if ((n.Base[i] & mask) != (a[i] & mask)) return false;
  }
  return true;
}

bool isTrusted(const std::string& address) {
  const auto a = parseAddress(address);
  if (!a) return false;
  for (const auto& n : trusted)
    if (contains(n, *a)) return true;
  return false;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

void SetTrustedProxies(const std::vector<std::string>& entries) {
  std::vector<Network> nets;
  for (const auto& entry : entries) {
    const auto slash = entry.find('/');
    const auto address = trim(std::string_view(entry).substr(0, slash));
    const auto bytes = parseAddress(address);
    if (!bytes) throw std::invalid_argument("server.trusted-proxies: \"" + entry + "\" is not an address or network");
    Network n{*bytes, 128};
    if (slash != std::string::npos) {
      const auto bitsText = trim(std::string_view(entry).substr(slash + 1));
      const int max = isV4(address) ? 32 : 128;
      int bits = -1;
      // At most three digits reach stoi, so it cannot overflow; anything else leaves -1, which is
      // refused below.
      if (!bitsText.empty() && bitsText.size() <= 3 && bitsText.find_first_not_of("0123456789") == std::string::npos)
        bits = std::stoi(bitsText);
      if (bits < 0 || bits > max)
        throw std::invalid_argument("server.trusted-proxies: \"" + entry + "\" has a prefix length outside 0-" +
                                    std::to_string(max));
      n.Bits = isV4(address) ? 96 + bits : bits;
    }
    nets.push_back(n);
  }
  // Replaced only after every entry has parsed, so a throw leaves the old list in force.
  trusted = std::move(nets);
}

std::string PeerAddress(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    const auto close = remote.find(']');
    return std::string(remote.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  // A single colon parts host and port; two or more mean an IPv6 address without brackets.
  const auto colon = remote.find(':');
  if (colon != std::string_view::npos && remote.find(':', colon + 1) == std::string_view::npos)
    return std::string(remote.substr(0, colon));  // host:port
  return std::string(remote);  // a bare address (also an IPv6 one)
}

std::string ClientAddress(const Request& req) {
  auto client = PeerAddress(req.RemoteAddr);
  // The header counts only when the direct peer is trusted, since any client can send one.
  if (trusted.empty() || !isTrusted(client)) return client;
  const auto it = req.Header.find("X-Forwarded-For");
  if (it == req.Header.end()) return client;
  std::string_view list = it->second;
  while (!list.empty()) {
    const auto comma = list.rfind(',');
    const auto entry = trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(0, comma);
    if (!parseAddress(entry)) break;  // not an address: the hop before it is the last one believed
    client = entry;
    if (!isTrusted(entry)) break;
  }
  return client;
}

std::string PeerText(const boost::asio::ip::tcp::endpoint& peer) {
  namespace ip = boost::asio::ip;
  const auto a = peer.address();
  const auto shown = a.is_v6() && a.to_v6().is_v4_mapped() ? ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6())) : a;
  return (shown.is_v6() ? "[" + shown.to_string() + "]" : shown.to_string()) + ":" + std::to_string(peer.port());
}

}  // namespace httpx
