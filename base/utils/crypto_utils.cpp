#include "base/utils/crypto_utils.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace utils {

std::string ToHex(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

std::string Md5(std::string_view str) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(str.data(), str.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("Md5: EVP_Digest failed");
  }
  return ToHex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace utils
