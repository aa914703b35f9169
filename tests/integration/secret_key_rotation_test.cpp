// Rotating the key file secret_key over a real database: every sealed value
// is sealed again with the new key, values in clear are left alone, and a
// rotation stopped after its commit is finished by the next one.
#include "server/initialize/secret_key_rotation.hpp"

#include "base/model/db.hpp"
#include "base/utils/secret_box.hpp"
#include "tests/support/mysql_env.hpp"
#include "tests/support/server_process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

struct Stored {
  const char* table;
  const char* column;
  const char* plain;
};

// One value in every sealed column (ids 1), and a machine password left in
// clear by an old version (t_machine id 2).
const std::vector<Stored> kSealed{
    {"t_machine", "password", "ssh-password"}, {"t_machine", "private_key", "-----BEGIN KEY-----"},
    {"t_machine", "passphrase", "key-passphrase"}, {"t_db", "password", "db-password"},
    {"t_account_totp", "secret", "JBSWY3DPEHPK3PXP"},
};

class SecretKeyRotation : public ::testing::Test {
 protected:
  SecretKeyRotation() : schema_("rotate"), dir_("kv-rotate"), db_(model::Db::Open(schema_.Options(2, 2))) {
    keyFile_ = dir_.Write("secret_key", oldKey_ + "\n");
    chmod(keyFile_.c_str(), 0600);
    schema_.Run("INSERT INTO t_machine (id, name, password, private_key, passphrase) VALUES (1, 'a', '', '', ''),"
                " (2, 'b', 'in-clear', '', '');"
                "INSERT INTO t_db (id, name, password) VALUES (1, 'd', '');"
                "INSERT INTO t_account_totp (account_id, secret) VALUES (1, '')");
  }

  /// Seals every value of kSealed with key, the last one with lastKey.
  void seal(const std::string& key, const std::string& lastKey) const {
    for (std::size_t i = 0; i < kSealed.size(); ++i) {
      const auto& s = kSealed[i];
      const auto sealed = utils::Encrypt(i + 1 == kSealed.size() ? lastKey : key, s.plain);
      const std::string id = std::string(s.table) == "t_account_totp" ? "account_id" : "id";
      schema_.Run(std::string("UPDATE ") + s.table + " SET " + s.column + " = " + SqlLiteral(sealed) + " WHERE " + id +
                  " = 1");
    }
  }

  std::string stored(const Stored& s) const {
    return QueryScalar(schema_.Env(), std::string("SELECT ") + s.column + " FROM `" + schema_.Name() + "`." + s.table);
  }
  std::vector<std::string> allStored() const {
    std::vector<std::string> out;
    for (const auto& s : kSealed) out.push_back(stored(s));
    out.push_back(QueryScalar(schema_.Env(), "SELECT password FROM `" + schema_.Name() + "`.t_machine WHERE id = 2"));
    return out;
  }

  /// Every value opens with key to its plain text and not with notKey.
  void expectSealedWith(const std::string& key, const std::string& notKey) const {
    for (const auto& s : kSealed) {
      SCOPED_TRACE(std::string(s.table) + "." + s.column);
      const auto value = stored(s);
      EXPECT_EQ(utils::Decrypt(key, value), s.plain);
      EXPECT_THROW(utils::Decrypt(notKey, value), utils::SecretError);
    }
    EXPECT_EQ(QueryScalar(schema_.Env(), "SELECT password FROM `" + schema_.Name() + "`.t_machine WHERE id = 2"),
              "in-clear");
  }

  TestSchema schema_;
  TempDir dir_;
  std::shared_ptr<model::Db> db_;
  const std::string oldKey_ = utils::NewKeyHex();
  std::string keyFile_;
};

TEST_F(SecretKeyRotation, ResealsEveryStoredSecret) {
  seal(oldKey_, oldKey_);
  const auto outcome = initialize::RotateSecretKey(*db_, keyFile_);
  EXPECT_EQ(outcome.Resealed, kSealed.size());
  EXPECT_EQ(outcome.Kept, 0u);
  const auto newKey = readFile(keyFile_);
  ASSERT_EQ(newKey.size(), 65u);
  EXPECT_NE(newKey, oldKey_ + "\n");
  expectSealedWith(newKey.substr(0, 64), oldKey_);
  EXPECT_EQ(readFile(keyFile_ + ".old"), oldKey_ + "\n");
  EXPECT_EQ(mode(keyFile_), 0600u);
  EXPECT_EQ(mode(keyFile_ + ".old"), 0600u);
  EXPECT_NE(access((keyFile_ + ".new").c_str(), F_OK), 0);
}

/// Stopped after the commit, before the rename: the stored values need the
/// key of secret_key.new; the next rotation re-seals only what the old key
/// still opens and puts that key in place.
TEST_F(SecretKeyRotation, FinishesARotationStoppedAfterItsCommit) {
  const auto pending = utils::NewKeyHex();
  dir_.Write("secret_key.new", pending + "\n");
  seal(pending, oldKey_);
  const auto outcome = initialize::RotateSecretKey(*db_, keyFile_);
  EXPECT_EQ(outcome.Resealed, 1u);
  EXPECT_EQ(outcome.Kept, kSealed.size() - 1);
  EXPECT_EQ(readFile(keyFile_), pending + "\n");
  expectSealedWith(pending, oldKey_);
}

/// A value that neither key opens stops the rotation before anything
/// changed: the earlier values' new seals are rolled back, the key file stays.
TEST_F(SecretKeyRotation, AValueNoKeyOpensChangesNothing) {
  seal(oldKey_, utils::NewKeyHex());
  const auto before = allStored();
  try {
    initialize::RotateSecretKey(*db_, keyFile_);
    ADD_FAILURE() << "the rotation went through";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("t_account_totp.secret account_id 1"), std::string::npos) << e.what();
  }
  EXPECT_EQ(allStored(), before);
  EXPECT_EQ(readFile(keyFile_), oldKey_ + "\n");
  EXPECT_NE(access((keyFile_ + ".old").c_str(), F_OK), 0);
}

}  // namespace
