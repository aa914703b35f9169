/*
 * Seals texts with utils::Encrypt and opens them with utils::Decrypt under keys from NewKeyHex.
 * Sealed text must start with the marker that IsEncrypted looks for, must not show its input and
 * must differ on each call. A different key, an altered or shortened text, or a malformed key must
 * end in SecretError rather than in a wrong result.
 */
#include "base/utils/secret_box.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(SecretBox, RoundTripWithFreshNonces) {
  const auto key = utils::NewKeyHex();
  ASSERT_EQ(key.size(), 64u);
  // The length 9 keeps the NUL byte inside the third text: six bytes for the two Chinese
  // characters, then the line break, the NUL and x.
  for (const std::string& plain : {std::string(""), std::string("p@ss word"), std::string("密码\n\0x", 9)}) {
    SCOPED_TRACE(plain);
    const auto sealed = utils::Encrypt(key, plain);
    EXPECT_TRUE(utils::IsEncrypted(sealed));
    // The empty string is found at position 0 of any text, so this check would fail for it.
    if (!plain.empty()) {
      EXPECT_EQ(sealed.find(plain), std::string::npos);
    }
    EXPECT_EQ(utils::Decrypt(key, sealed), plain);
  }
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) seen.insert(utils::Encrypt(key, "same"));
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_NE(utils::NewKeyHex(), key);
}

TEST(SecretBox, RecognisesPlainTexts) {
  EXPECT_FALSE(utils::IsEncrypted("hunter2"));
  EXPECT_FALSE(utils::IsEncrypted(""));
  EXPECT_FALSE(utils::IsEncrypted("enc:v2:abc"));
  EXPECT_TRUE(utils::IsEncrypted("enc:v1:"));
}

TEST(SecretBox, RefusesWrongKeysTamperingAndBadInput) {
  const auto key = utils::NewKeyHex();
  const auto sealed = utils::Encrypt(key, "secret");
  EXPECT_THROW(utils::Decrypt(utils::NewKeyHex(), sealed), utils::SecretError);

  // Change each character of the full base64 groups in turn (the last group may carry
  // padding bits that decode to nothing): every change must be refused.
  const std::string prefix = "enc:v1:";
  // With 48 characters after the 7-character prefix, for example, the bound is 7 + 48 - 4 = 51,
  // which changes positions 7 to 50.
  const std::size_t fullGroupsEnd = prefix.size() + (sealed.size() - prefix.size()) / 4 * 4 - 4;
  for (std::size_t i = prefix.size(); i < fullGroupsEnd; ++i) {
    SCOPED_TRACE(i);
    std::string bad = sealed;
    bad[i] = bad[i] == 'A' ? 'B' : 'A';
    EXPECT_THROW(utils::Decrypt(key, bad), utils::SecretError);
  }
  std::string cut = sealed.substr(0, sealed.size() - 4);
  EXPECT_THROW(utils::Decrypt(key, cut), utils::SecretError);
  EXPECT_THROW(utils::Decrypt(key, "enc:v1:AAAA"), utils::SecretError);
  EXPECT_THROW(utils::Decrypt(key, "enc:v1:!!!!"), utils::SecretError);
  EXPECT_THROW(utils::Decrypt(key, "plain"), utils::SecretError);
  // The first key is hexadecimal but too short; the second has the right length but no hexadecimal
  // digit.
  EXPECT_THROW(utils::Encrypt("abcd", "x"), utils::SecretError);
  EXPECT_THROW(utils::Encrypt(std::string(64, 'g'), "x"), utils::SecretError);
}

}  // namespace
