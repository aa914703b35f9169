/*
 * Hashes bytes through OpenSSL's EVP interface into hexadecimal text and draws random bytes,
 * turning a failed library call into std::runtime_error.
 */
#include "base/utils/crypto_utils.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace utils {

std::string ToHex(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // char may be signed; going through unsigned char keeps the table index within 0 to 15. The
    // byte 0xAF gives "af".
    const auto b = static_cast<unsigned char>(c);
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

namespace {

std::string digestHex(std::string_view str, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The call sets len to the size of the chosen digest, so MD5's 16 bytes become 32 digits.
  if (EVP_Digest(str.data(), str.size(), digest, &len, md, nullptr) != 1) {
    throw std::runtime_error("EVP_Digest failed");
  }
  return ToHex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace

std::string Md5(std::string_view str) { return digestHex(str, EVP_md5()); }

std::string Sha256Hex(std::string_view str) { return digestHex(str, EVP_sha256()); }

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // A failure throws, so the zero-filled buffer is not returned as random data.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return out;
}

}  // namespace utils
