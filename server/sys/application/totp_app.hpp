#pragma once
// Second factors: one-time codes (RFC 6238: HMAC-SHA-1, 6 digits, 30-second
// steps, one step of clock drift either way) with ten recovery codes.
//
// A secret is made by Setup (not active yet), confirmed by a right code in
// Enable (which answers the recovery codes, kept only as digests) and
// removed by Disable or by an administrator's Reset. Secrets are sealed with
// server.secret-key and never answered again after Setup. A code is taken
// once: a second use of its step, or of an earlier step, is refused.
#include "base/model/model.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace repository { class AccountTotp; }

namespace application {

struct TotpSecret {
  std::string Secret;      // base32
  std::string OtpauthUrl;  // otpauth://totp/Korvane:<user>?secret=...&issuer=Korvane
};

class ITotp {
 public:
  virtual ~ITotp() = default;

  /// True when the account's second factor is active.
  virtual bool IsActive(std::uint64_t accountId) = 0;
  /// The accounts whose second factor is active, ascending.
  virtual std::vector<std::uint64_t> ActiveAccountIds() = 0;
  /// A new secret for the account, replacing one not yet confirmed; refused
  /// while the second factor is active.
  virtual TotpSecret Setup(std::uint64_t accountId, const std::string& username) = 0;
  /// Activates the secret of Setup when code is one of its codes now; gives
  /// the ten recovery codes.
  virtual std::vector<std::string> Enable(std::uint64_t accountId, const std::string& code) = 0;
  /// True, and the code used up, when code is a current one-time code of the
  /// account's active second factor not taken before, or one of its unused
  /// recovery codes.
  virtual bool Verify(std::uint64_t accountId, const std::string& code) = 0;
  /// Removes the caller's own second factor when code passes Verify.
  virtual void Disable(std::uint64_t accountId, const std::string& code) = 0;
  /// Removes another account's second factor.
  virtual void Reset(std::uint64_t accountId, const model::LoginAccount& by) = 0;
};

std::shared_ptr<ITotp> NewTotpApp(std::shared_ptr<repository::AccountTotp> repo);

/// The process-wide second-factor service, created at start-up.
extern std::shared_ptr<ITotp> Totp;

}  // namespace application
