#pragma once
// Hand-made tokens for refusal tests: any header, any payload, any HMAC.
#include <string>

namespace testsupport {

std::string Base64Url(const std::string& bytes);
/// header.payload signed with HMAC of the digest ("sha256", "sha512") or, for
/// "none", with an empty signature.
std::string ForgeToken(const std::string& headerJson, const std::string& payloadJson, const std::string& key,
                       const std::string& digest);

}  // namespace testsupport
