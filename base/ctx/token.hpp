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

/// Signs a token for the account with the key (claims id, username, exp).
std::string SignToken(std::string_view key, std::uint64_t userId, std::string_view username,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
/// The account named by a token signed HS256 under key and not expired;
/// nothing for any other text.
std::optional<model::LoginAccount> VerifyToken(std::string_view key, std::string_view token,
                                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// SignToken under the configured jwt-key; a failure raises "token创建失败".
std::string CreateToken(std::uint64_t userId, const std::string& username);
/// VerifyToken under the configured jwt-key; throws std::runtime_error when refused.
model::LoginAccount ParseToken(std::string_view tokenStr);

}  // namespace ctx
