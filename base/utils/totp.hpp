#pragma once
// Time-based one-time codes (HMAC-SHA-1, 30-second steps, 6 digits) as
// authenticator apps compute them, and the base32 text their secrets travel in.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

inline constexpr std::int64_t kTotpStepSeconds = 30;
inline constexpr int kTotpDigits = 6;

/// The bytes in base32 (RFC 4648 alphabet, upper case, without padding).
std::string Base32Encode(std::string_view bytes);
/// The bytes of a base32 text (letter case, blanks and padding ignored);
/// nothing when it holds any other character.
std::optional<std::string> Base32Decode(std::string_view text);

/// The step a Unix time in seconds falls in.
std::int64_t TotpStep(std::int64_t unixSeconds);
/// The code of the key (raw bytes) for the step, `digits` decimal digits
/// with leading zeros.
std::string TotpCode(std::string_view key, std::int64_t step, int digits = kTotpDigits);
/// The size of a new key: 160 bits, as long as an HMAC-SHA-1 digest.
inline constexpr std::size_t kTotpKeyBytes = 20;

}  // namespace utils
