#pragma once
// The stored floors of accounts' tokens (see ctx::TokenFloors): kept in the
// console's database so that every instance, also after a restart, refuses
// the tokens an account had when they were ended. Every operation throws
// model::DbError when the statement fails.
#include <cstdint>
#include <utility>
#include <vector>

namespace repository {

class TokenFloor {
 public:
  virtual ~TokenFloor() = default;

  /// Raises the account's floor (milliseconds since the epoch) to floor;
  /// never lowers it.
  virtual void Raise(std::uint64_t accountId, std::int64_t floor) = 0;
  /// Account id and floor of every floor above since.
  virtual std::vector<std::pair<std::uint64_t, std::int64_t>> Since(std::int64_t since) = 0;
};

}  // namespace repository
