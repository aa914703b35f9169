/*
 * Converts bytes to and from base32 and computes HMAC-SHA-1 one-time codes. Both base32 directions
 * shift their input through a bit buffer and take finished groups off its top. TotpStep turns a
 * time into the counter that TotpCode signs with the raw, already decoded key.
 */
#include "base/utils/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>
#include <stdexcept>

namespace utils {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

}  // namespace

std::string Base32Encode(std::string_view bytes) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Fills the last group with zero bits: the byte FF gives 11111 and 11100, so "74".
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> Base32Decode(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char ch : text) {
    if (ch == ' ' || ch == '=' || ch == '-') continue;
    const auto pos = kAlphabet.find(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    if (pos == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<unsigned>(pos);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

std::int64_t TotpStep(std::int64_t unixSeconds) {
  // Division rounds toward zero, so negative times are shifted first: -1 gives -30 / 30 = -1, not
  // 0.
  return unixSeconds >= 0 ? unixSeconds / kTotpStepSeconds : (unixSeconds - kTotpStepSeconds + 1) / kTotpStepSeconds;
}

std::string TotpCode(std::string_view key, std::int64_t step, int digits) {
  std::array<unsigned char, 8> counter{};
  auto c = static_cast<std::uint64_t>(step);
  for (int i = 7; i >= 0; --i, c >>= 8) counter[static_cast<std::size_t>(i)] = static_cast<unsigned char>(c & 0xff);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned len = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter.data(), counter.size(), mac.data(), &len) ||
      len < 20)
    throw std::runtime_error("HMAC-SHA-1 failed");
  // At most 15, so offset + 3 stays inside the 20 bytes.
  const unsigned offset = mac[len - 1] & 0x0f;
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  // Fits 32 bits for up to 9 digits.
  std::uint32_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(binary % modulus);
  // Restores leading zeros: 1234 becomes 001234 with six digits.
  return std::string(static_cast<std::size_t>(digits) - code.size(), '0') + code;
}

}  // namespace utils
