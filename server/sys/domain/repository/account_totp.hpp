#pragma once
// Reading and writing accounts' second factors. Every operation throws
// model::DbError when the statement fails.
#include "server/sys/domain/entity/account_totp.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace repository {

class AccountTotp {
 public:
  virtual ~AccountTotp() = default;

  virtual std::optional<entity::AccountTotp> Get(std::uint64_t accountId) = 0;
  /// Stores a new secret, not active, unless the account's second factor is
  /// active; false then.
  virtual bool SavePending(std::uint64_t accountId, const std::string& sealedSecret) = 0;
  /// Activates the pending secret sealedSecret with the recovery digests and
  /// the step of the confirming code; false when that secret is no longer
  /// the account's pending one.
  virtual bool Activate(std::uint64_t accountId, const std::string& sealedSecret,
                        const std::vector<std::string>& recoveryHashes, std::int64_t step) = 0;
  /// Records step as the last one taken when it is later than the stored
  /// one; false when it is not (a code of that step or a later one was taken).
  virtual bool TakeStep(std::uint64_t accountId, std::int64_t step) = 0;
  /// Replaces the recovery digests when they still are `before`; false when
  /// another request changed them first.
  virtual bool ReplaceRecoveryHashes(std::uint64_t accountId, const std::vector<std::string>& before,
                                     const std::vector<std::string>& after) = 0;
  /// Removes the account's second factor, active or pending; false when it had none.
  virtual bool Delete(std::uint64_t accountId) = 0;
  /// The accounts whose second factor is active, ascending.
  virtual std::vector<std::uint64_t> ActiveAccountIds() = 0;
};

}  // namespace repository
