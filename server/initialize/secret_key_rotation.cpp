/*
 * Replaces the secret key in an order that can be resumed: the new key reaches the disk first,
 * then one transaction re-seals the values, and only then do the key files change places.
 * RotateSecretKey drives this, taking the columns from kSealed and leaving durable file writes to
 * writeFile and syncDir. A new column with sealed values must be added to kSealed, or its values
 * stay under the old key.
 */
#include "server/initialize/secret_key_rotation.hpp"

#include "base/config/secret_key_file.hpp"
#include "base/model/db.hpp"
#include "base/utils/secret_box.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace initialize {

namespace {

// The names are formatted into the SQL text, because placeholders cannot stand for tables or
// columns; they must therefore remain constants.
struct SealedColumn {
  const char* table;
  const char* key;  // the primary key's column
  const char* column;
};

// Every column that holds values sealed with secret_key ("enc:" texts).
constexpr std::array<SealedColumn, 5> kSealed{{
    {"t_machine", "id", "password"},
    {"t_machine", "id", "private_key"},
    {"t_machine", "id", "passphrase"},
    {"t_db", "id", "password"},
    {"t_account_totp", "account_id", "secret"},
}};

std::runtime_error sysError(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// The key of the file, refused when it is malformed.
std::string readKey(const std::string& path) {
  auto key = config::ReadSecretKeyFile(path);
  utils::Encrypt(key, "");  // a malformed key throws SecretError here
  return key;
}

// Syncing the directory makes a rename in it survive a crash. A bare file name has an empty
// parent, opened as ".".
void syncDir(const std::string& path) {
  const auto dir = std::filesystem::path(path).parent_path().string();
  const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) throw sysError("cannot open", dir);
  const bool synced = fsync(fd) == 0;
  close(fd);
  if (!synced) throw sysError("cannot sync", dir);
}

// Writes text to path through a private temporary file renamed into place,
// owned like the file like (the old key file), mode 0600.
void writeFile(const std::string& path, const std::string& text, const struct stat& like) {
  // The temporary file shares the target's directory, so the rename stays within one file system
  // and replaces the target in one step.
  std::string tmp = path + ".XXXXXX";
  const int fd = mkstemp(tmp.data());  // mode 0600
  if (fd < 0) throw sysError("cannot create", tmp);
  // A short write counts as failure. Only root hands the file to the old owner; others skip
  // fchown.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       (geteuid() != 0 || fchown(fd, like.st_uid, like.st_gid) == 0) && fsync(fd) == 0;
  const int writeErrno = errno;
  close(fd);
  if (!written || rename(tmp.c_str(), path.c_str()) != 0) {
    // unlink may change errno, so the cause is saved first: from rename if the writing succeeded,
    // else from the earlier step.
    const int err = written ? errno : writeErrno;
    unlink(tmp.c_str());
    errno = err;
    throw sysError("cannot write", path);
  }
  syncDir(path);
}

}  // namespace

RotationOutcome RotateSecretKey(model::Db& db, const std::string& keyFile) {
  struct stat keyStat {};
  if (stat(keyFile.c_str(), &keyStat) != 0) throw sysError("cannot read", keyFile);
  const std::string oldKey = readKey(keyFile);
  const std::string pendingFile = keyFile + ".new";
  std::string newKey;
  if (access(pendingFile.c_str(), F_OK) == 0) {
    // Reusing this key is essential: values may already be committed under it, and a fresh key
    // would leave them unreadable.
    newKey = readKey(pendingFile);  // an earlier rotation that did not finish
  } else {
    newKey = utils::NewKeyHex();
    writeFile(pendingFile, newKey + "\n", keyStat);
  }

  RotationOutcome outcome;
  db.Transaction([&] {
    for (const auto& c : kSealed) {
      // FOR UPDATE locks the rows until the commit, so a concurrent save cannot slip between
      // reading and re-sealing. NULL and unsealed texts do not match.
      const std::string select = fmt::format("SELECT `{0}`, `{1}` FROM `{2}` WHERE `{1}` LIKE 'enc:%' ORDER BY `{0}` FOR UPDATE",
                                             c.key, c.column, c.table);
      const std::string update = fmt::format("UPDATE `{}` SET `{}` = ? WHERE `{}` = ?", c.table, c.column, c.key);
      for (const auto& row : db.Query(select).Rows) {
        const auto id = model::detail::SqlToUint(row.at(0), c.key);
        const auto stored = model::detail::SqlToString(row.at(1), c.column);
        try {
          // Decryption serves as the test here; its result is dropped, and SecretError means the
          // old key must be tried.
          utils::Decrypt(newKey, stored);
          ++outcome.Kept;
          continue;
        } catch (const utils::SecretError&) {
        }
        std::string plain;
        try {
          plain = utils::Decrypt(oldKey, stored);
        } catch (const utils::SecretError&) {
          throw std::runtime_error(fmt::format("{}.{} {} {}: opens with neither {} nor {}", c.table, c.column, c.key, id,
                                               keyFile, pendingFile));
        }
        const std::array<model::SqlValue, 2> params{utils::Encrypt(newKey, plain), id};
        db.Exec(update, params);
        ++outcome.Resealed;
      }
    }
  });

  // The old key stays beside the new one until the operator removes it.
  writeFile(keyFile + ".old", oldKey + "\n", keyStat);
  // Must follow the commit: renamed earlier, a rollback would leave old values beside the new key.
  if (rename(pendingFile.c_str(), keyFile.c_str()) != 0) throw sysError("cannot rename " + pendingFile + " to", keyFile);
  syncDir(keyFile);
  return outcome;
}

}  // namespace initialize
