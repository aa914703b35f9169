/*
 * Splits an address at its last colon and accepts it only when the left side is a numeric address
 * and the right side a whole decimal port. Host names are refused, as nothing is resolved.
 */
#include "base/config/host_port.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <string_view>

namespace config {

bool IsIpAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::optional<HostPort> ParseHostPort(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // An IPv6 address needs its brackets, so that its last group is not read as the port.
  if (!IsIpAddress(host) || (!bracketed && host.find(':') != std::string::npos)) return std::nullopt;
  const auto port = std::string_view(text).substr(colon + 1);
  unsigned value = 0;
  // from_chars takes no sign or blank for an unsigned value, and end must reach the end of the
  // text, so "+80" and "80x" are refused.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  return HostPort{host, static_cast<std::uint16_t>(value)};
}

}  // namespace config
