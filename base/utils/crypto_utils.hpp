#pragma once
// Digests.
#include <string>
#include <string_view>

namespace utils {

/// The bytes as lower-case hexadecimal digits, two per byte.
std::string ToHex(std::string_view bytes);

/// MD5 of the bytes, as 32 lower-case hexadecimal digits.
std::string Md5(std::string_view str);

}  // namespace utils
