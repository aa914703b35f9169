#pragma once
// An account's second factor: the secret of its one-time codes (sealed), whether
// a code has confirmed it, the digests of its unused recovery codes and the
// step of the last code taken.
#include <cstdint>
#include <string>
#include <vector>

namespace entity {

struct AccountTotp {
  std::uint64_t AccountId = 0;
  std::string Secret;  // sealed base32 text
  bool Active = false;
  std::vector<std::string> RecoveryHashes;  // SHA-256 hex of each unused recovery code
  std::int64_t LastStep = 0;
};

}  // namespace entity
