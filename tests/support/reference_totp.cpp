/*
 * Computes time-based one-time codes: a key decoded from base32 and the number of a 30-second step
 * go into RefTotpCode, which takes the HMAC-SHA-1 of the step and reduces it to decimal digits.
 */
#include "tests/support/reference_totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <stdexcept>

namespace testsupport {

std::string RefTotpCode(const std::string& key, std::int64_t step, int digits) {
  unsigned char msg[8];
  // The step is hashed as eight bytes, highest first: step 1 becomes seven zero bytes and a 1.
  for (int i = 0; i < 8; ++i) msg[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(step) >> (56 - 8 * i));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len))
    throw std::runtime_error("HMAC failed");
  // The low four bits of the last of the 20 bytes give an offset from 0 to 15, so off + 3 stays
  // inside the digest.
  const int off = mac[19] & 0xf;
  const std::uint32_t bin = (mac[off] & 0x7fu) << 24 | mac[off + 1] << 16 | mac[off + 2] << 8 | mac[off + 3];
  std::uint32_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  std::string s = std::to_string(bin % mod);
  // Restores leading zeros: 1234 with six digits becomes "001234".
  return std::string(static_cast<std::size_t>(digits) - s.size(), '0') + s;
}

std::string RefBase32Decode(const std::string& text) {
  std::string out;
  std::uint32_t buf = 0;
  int bits = 0;
  for (char c : text) {
    const int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= '2' && c <= '7' ? c - '2' + 26 : -1;
    if (v < 0) throw std::runtime_error("not base32: " + text);
    buf = buf << 5 | static_cast<std::uint32_t>(v);
    bits += 5;
    // Each character adds five bits. "MY" holds 12 and 24, together 408 in ten bits; shifting by 2
    // gives 102, the letter f, and the two bits left over are dropped at the end.
    if (bits >= 8) {
      out += static_cast<char>(buf >> (bits - 8) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

std::int64_t RefTotpNowStep() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() /
         30;
}

}  // namespace testsupport
