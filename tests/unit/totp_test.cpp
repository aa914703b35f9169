// One-time codes against RFC 6238's published SHA-1 vectors, and the base32
// text of secrets against RFC 4648's.
#include "base/utils/totp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

/// RFC 6238 appendix B, SHA-1 rows: the time, its step (of 30 s) and the
/// 8-digit code; the 6-digit code is its last six digits.
TEST(Totp, Rfc6238Vectors) {
  const std::string key = "12345678901234567890";
  struct Row {
    std::int64_t time;
    std::int64_t step;
    const char* code;
  } rows[] = {
      {59, 0x1, "94287082"},         {1111111109, 0x23523EC, "07081804"}, {1111111111, 0x23523ED, "14050471"},
      {1234567890, 0x273EF07, "89005924"}, {2000000000, 0x3F940AA, "69279037"}, {20000000000, 0x27BC86AA, "65353130"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.time);
    EXPECT_EQ(utils::TotpStep(r.time), r.step);
    EXPECT_EQ(utils::TotpCode(key, r.step, 8), r.code);
    EXPECT_EQ(utils::TotpCode(key, r.step), std::string(r.code).substr(2));
  }
}

/// Step boundaries: 29 and 30 fall in different steps; a time before 1970
/// falls in a negative step, not in step 0.
TEST(Totp, StepBoundaries) {
  EXPECT_EQ(utils::TotpStep(0), 0);
  EXPECT_EQ(utils::TotpStep(29), 0);
  EXPECT_EQ(utils::TotpStep(30), 1);
  EXPECT_EQ(utils::TotpStep(-1), -1);
  EXPECT_EQ(utils::TotpStep(-30), -1);
  EXPECT_EQ(utils::TotpStep(-31), -2);
}

/// RFC 4648 section 10 (without padding), both ways; decoding ignores case,
/// blanks and padding and refuses other characters.
TEST(Totp, Base32) {
  struct Row {
    const char* plain;
    const char* text;
  } rows[] = {{"", ""},           {"f", "MY"},          {"fo", "MZXQ"},         {"foo", "MZXW6"},
              {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.plain);
    EXPECT_EQ(utils::Base32Encode(r.plain), r.text);
    EXPECT_EQ(utils::Base32Decode(r.text), std::optional<std::string>(r.plain));
  }
  EXPECT_EQ(utils::Base32Decode("mzxw 6ytb oi======"), std::optional<std::string>("foobar"));
  EXPECT_EQ(utils::Base32Decode("MZXW1"), std::nullopt);  // 1 is not in the alphabet
  EXPECT_EQ(utils::Base32Decode("MZ!W"), std::nullopt);
  const std::string key(20, '\xff');
  EXPECT_EQ(utils::Base32Decode(utils::Base32Encode(key)), std::optional<std::string>(key));
  EXPECT_EQ(utils::Base32Encode(key).size(), 32u);
}

}  // namespace
