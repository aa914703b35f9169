#pragma once
// A reference implementation of one-time codes (RFC 6238 with HMAC-SHA-1),
// written apart from the console's, for tests to compute the codes an
// authenticator app would show.
#include <cstdint>
#include <string>

namespace testsupport {

/// The `digits`-digit code of the key (raw bytes) for the 30-second step.
std::string RefTotpCode(const std::string& key, std::int64_t step, int digits = 6);
/// The bytes of an upper-case base32 text without padding; throws for any
/// other character.
std::string RefBase32Decode(const std::string& text);
/// The 30-second step of the current time.
std::int64_t RefTotpNowStep();

}  // namespace testsupport
