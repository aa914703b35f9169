#pragma once
// Digests and random bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

/// The bytes as lower-case hexadecimal digits, two per byte.
std::string ToHex(std::string_view bytes);

/// MD5 of the bytes, as 32 lower-case hexadecimal digits.
std::string Md5(std::string_view str);

/// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view str);

/// n bytes from the cryptographic random generator; throws std::runtime_error
/// when it has none.
std::string RandomBytes(std::size_t n);

}  // namespace utils
