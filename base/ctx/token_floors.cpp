/*
 * Holds in memory the floor each account was raised to, in milliseconds since the epoch. Readers
 * share the lock, while Raise takes it alone because it also prunes outdated entries.
 */
#include "base/ctx/token_floors.hpp"

#include "base/ctx/token.hpp"

#include <chrono>
#include <mutex>

namespace ctx {

void TokenFloors::Raise(std::uint64_t accountId, std::int64_t floor) {
  const auto now = FloorFromNow();
  constexpr auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(kTokenLifetime).count();
  std::unique_lock lock(mu_);
  // A floor older than the token lifetime refuses nothing a token can still claim.
  std::erase_if(floors_, [&](const auto& kv) { return kv.second + lifetime < now; });
  // A new account starts at 0; with 5000 held, raising to 3000 leaves 5000.
  auto& held = floors_[accountId];
  if (floor > held) held = floor;
}

std::int64_t TokenFloors::Get(std::uint64_t accountId) const {
  std::shared_lock lock(mu_);
  const auto it = floors_.find(accountId);
  return it == floors_.end() ? 0 : it->second;
}

std::int64_t FloorFromNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace ctx
