/*
 * Builds compact JWTs from raw header and payload text, signing the two encoded parts with
 * OpenSSL's HMAC; neither JSON text is parsed, so malformed or contradictory tokens come out just
 * as the test asks.
 */
#include "tests/support/jwt_forge.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

namespace testsupport {

std::string Base64Url(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL: 2
  // input bytes need 4 * ((2 + 2) / 3) + 1 = 5.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  std::string s(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(n));
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (auto& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::string ForgeToken(const std::string& headerJson, const std::string& payloadJson, const std::string& key,
                       const std::string& digest) {
  const std::string input = Base64Url(headerJson) + "." + Base64Url(payloadJson);
  if (digest == "none") return input + ".";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_get_digestbyname(digest.c_str()), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + Base64Url(std::string(reinterpret_cast<char*>(mac), len));
}

}  // namespace testsupport
