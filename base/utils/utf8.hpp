#pragma once
// UTF-8 checks for text sent as WebSocket text messages, which must be
// well-formed UTF-8 and must not end inside a character.
#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

/// The length of the longest prefix of data that does not end inside a UTF-8
/// sequence (a text message must not split a character).
std::size_t CompleteUtf8Prefix(const std::string& data);

/// Whether data is well-formed UTF-8 (RFC 3629: no overlong forms, no
/// surrogates, nothing past U+10FFFF), as a text message must be.
bool IsUtf8(std::string_view data);

}  // namespace utils
