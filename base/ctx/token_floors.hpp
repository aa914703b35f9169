#pragma once
// When each account's tokens were last ended: a token issued at or before its
// account's floor (milliseconds since the epoch) is refused, whatever its
// expiry says.
#include <cstdint>
#include <map>
#include <shared_mutex>

namespace ctx {

class TokenFloors {
 public:
  /// Raises the account's floor to floor (milliseconds since the epoch); a lower
  /// value than the one held changes nothing.
  void Raise(std::uint64_t accountId, std::int64_t floor);
  /// The account's floor; 0 when its tokens were never ended.
  std::int64_t Get(std::uint64_t accountId) const;

 private:
  mutable std::shared_mutex mu_;  // read on every request with a token
  std::map<std::uint64_t, std::int64_t> floors_;  // under mu_
};

/// The floor that ends every token issued up to now.
std::int64_t FloorFromNow();

}  // namespace ctx
