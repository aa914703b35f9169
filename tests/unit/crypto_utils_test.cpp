/*
 * Checks the MD5, SHA-256 and hex helpers against fixed lower-case results, and the random bytes,
 * which have no known value, by their length and by two draws that differ.
 */
#include "base/utils/crypto_utils.hpp"

#include <gtest/gtest.h>

namespace {

/// Digests from RFC 1321's test suite, plus UTF-8 text.
TEST(Md5, KnownDigests) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"123456", "e10adc3949ba59abbe56e057f20f883e"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(utils::Md5(r.in), r.want);
  }
  // An MD5 digest has 16 bytes, hence 32 hex digits whatever the input.
  EXPECT_EQ(utils::Md5("密码").size(), 32u);
  EXPECT_NE(utils::Md5("密码"), utils::Md5("密碼"));
}

TEST(Md5, ToHex) {
  // The explicit length keeps the zero byte in front, where a C string would already end. Small
  // bytes keep their leading zero: 0x0f gives 0f.
  EXPECT_EQ(utils::ToHex(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(utils::ToHex(""), "");
}

/// FIPS 180-2 examples.
TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(utils::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(utils::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

/// The requested length, and two draws that differ.
TEST(RandomBytes, LengthAndVariety) {
  EXPECT_EQ(utils::RandomBytes(0), "");
  const auto a = utils::RandomBytes(20);
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, utils::RandomBytes(20));
}

}  // namespace
