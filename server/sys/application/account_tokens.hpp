#pragma once
// Ending an account's tokens: at sign-out, when its password is changed or
// reset and when it is disabled. Every token it holds then fails on every
// route, and what it opened (terminals, script runs) ends with them.
#include <cstdint>
#include <memory>

namespace repository { class TokenFloor; }

namespace application {

class AccountTokens {
 public:
  explicit AccountTokens(std::shared_ptr<repository::TokenFloor> repo) : repo_(std::move(repo)) {}

  /// Ends every token the account was issued until now, drops its registered
  /// permission codes and ends its open work. A new sign-in gets a token
  /// that counts. The floor is stored first, so that a failure of the shared
  /// permission store still leaves it for every instance's next start.
  void End(std::uint64_t accountId);
  /// Gives the permission store the floors stored in the database that can
  /// still refuse a token (at start-up, once the database is open).
  void LoadFloors();

 private:
  std::shared_ptr<repository::TokenFloor> repo_;
};

/// The process-wide service, created at start-up.
extern std::shared_ptr<AccountTokens> Tokens;

}  // namespace application
