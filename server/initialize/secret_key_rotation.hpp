#pragma once
// Replacing the key file secret_key: every stored secret sealed with it (SSH
// passwords, private keys and passphrases of machines, passwords of managed
// databases, two-step sign-in secrets) is sealed again with a new key.
//
// The order keeps every secret readable whatever step a crash stops at:
//   1. the new key is written to secret_key.new (mode 0600, synced);
//   2. one transaction re-seals the values (a value that the new key opens
//      already is left alone, one that neither key opens rolls it all back);
//   3. the old key is kept as secret_key.old, then secret_key.new is renamed
//      over secret_key.
// Stopped after 2, the stored values need the key in secret_key.new; running
// the rotation again finds it, re-seals nothing more and finishes step 3.
#include <cstddef>
#include <memory>
#include <string>

namespace model { class Db; }

namespace initialize {

struct RotationOutcome {
  std::size_t Resealed = 0;  // values sealed again in this run
  std::size_t Kept = 0;      // values the new key opened already
};

/// Rotates the key file keyFile over the database db. Throws
/// std::runtime_error (nothing changed but perhaps secret_key.new) when the
/// file cannot be read or written or a stored value opens with neither key,
/// model::DbError when the transaction fails.
RotationOutcome RotateSecretKey(model::Db& db, const std::string& keyFile);

}  // namespace initialize
