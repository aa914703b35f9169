#pragma once
// Listening addresses written as HOST:PORT (an IPv6 address in brackets).
#include <cstdint>
#include <optional>
#include <string>

namespace config {

struct HostPort {
  std::string Host;  // a numeric IPv4 or IPv6 address, without brackets
  std::uint16_t Port = 0;
};

/// The address and port of text, or nothing when it is not of that form.
std::optional<HostPort> ParseHostPort(const std::string& text);

/// True for a numeric IPv4 or IPv6 address.
bool IsIpAddress(const std::string& host);

}  // namespace config
