#pragma once

#include <string>
#include <string_view>

namespace httpx {

/// A browser cannot set headers on a WebSocket request, and a token in the
/// URL ends up in access logs and the browser's error messages. It may offer
/// the subprotocols "korvane.token" and the token itself instead
/// (Sec-WebSocket-Protocol: korvane.token, <token>); the server accepts the
/// handshake with the first one named.
inline constexpr std::string_view kTokenProtocol = "korvane.token";

/// The token offered in a Sec-WebSocket-Protocol value: the entry right
/// after kTokenProtocol, or empty when there is none.
std::string TokenFromProtocols(std::string_view header);

/// True when a Sec-WebSocket-Protocol value offers kTokenProtocol.
bool OffersTokenProtocol(std::string_view header);

}  // namespace httpx
