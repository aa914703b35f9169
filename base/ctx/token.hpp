#pragma once
// Access tokens: compact JSON Web Tokens signed with HMAC-SHA-256.
#include "base/model/model.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ctx {

/// Seven days.
inline constexpr std::chrono::seconds kTokenLifetime{604800};

/// A token that verified: its account and when it was issued (its iat; for a
/// token without one, its exp less the lifetime), in milliseconds since the
/// epoch.
struct VerifiedToken {
  model::LoginAccount Account;
  std::int64_t IssuedAt = 0;
};

/// Signs a token for the account with the key (claims id, username, exp, and
/// iat with milliseconds).
std::string SignToken(std::string_view key, std::uint64_t userId, std::string_view username,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
/// The account named by a token signed HS256 under key and not expired;
/// nothing for any other text.
std::optional<VerifiedToken> VerifyToken(std::string_view key, std::string_view token,
                                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// VerifyToken, with the last few tokens this thread verified kept by key and
/// text: a repeated token is not decoded and its signature not computed
/// again, only its expiry checked.
std::optional<VerifiedToken> VerifyRecentToken(std::string_view key, std::string_view token,
                                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// SignToken under the configured jwt-key, issued now or, when the account's
/// tokens were ended later than now by this clock (another instance's),
/// just after that; a failure raises "token创建失败".
std::string CreateToken(std::uint64_t userId, const std::string& username);
/// VerifyToken under the configured jwt-key; throws std::runtime_error when refused.
VerifiedToken ParseToken(std::string_view tokenStr);

}  // namespace ctx
