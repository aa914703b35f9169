/*
 * Checks signed account tokens: which ones pass, how long they last and what issue time they
 * report. SignToken serves the round trips, while ForgeToken builds a token from a chosen header,
 * payload, key and digest, so the tests can make ones that must be refused. The time is an
 * argument of the verifying calls, so expiry is tested by passing a later time instead of waiting.
 * VerifyRecentToken remembers tokens per thread and is held to the same answers as VerifyToken.
 */
#include "base/ctx/token.hpp"
#include "tests/support/jwt_forge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace std::chrono;
using testsupport::ForgeToken;

namespace {

// Signs the tokens that must pass and also the forgeries that must fail for a reason other than
// the key.
const std::string kKey = "unit-test-signing-key";

// Here exp is in seconds since 1970. The payload has no iat, so its issue time has to be worked
// out from exp.
std::string Payload(long long exp) {
  return R"({"exp":)" + std::to_string(exp) + R"(,"id":42,"username":"ops"})";
}

TEST(Token, SignedTokenRoundTripsForSevenDays) {
  const auto now = system_clock::now();
  const auto token = ctx::SignToken(kKey, 42, "ops", now);
  const auto verified = ctx::VerifyToken(kKey, token, now);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->Account.Id, 42u);
  EXPECT_EQ(verified->Account.Username, "ops");
  // IssuedAt counts milliseconds; duration_cast drops whatever finer part now has.
  EXPECT_EQ(verified->IssuedAt, duration_cast<milliseconds>(now.time_since_epoch()).count());
  // The end of the 7 days is probed one second to each side, so the test does not depend on how
  // the exact end is rounded.
  EXPECT_TRUE(ctx::VerifyToken(kKey, token, now + hours(24 * 7) - seconds(1)));
  EXPECT_FALSE(ctx::VerifyToken(kKey, token, now + hours(24 * 7) + seconds(1)));
}

/// Only HS256 under the configured key, unexpired and well formed, passes.
TEST(Token, ForgeriesAreRefused) {
  const auto now = system_clock::now();
  const long long future = duration_cast<seconds>(now.time_since_epoch()).count() + 3600;
  // An hour before now: now + 3600 - 7200.
  const long long past = future - 7200;
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  // Later rows cut this token up: keeping the last dot leaves an empty signature, and dropping it
  // leaves two parts.
  const auto good = ForgeToken(hs256, Payload(future), kKey, "sha256");
  // An id must be a whole number that fits 64 unsigned bits: 18446744073709551615 is 2^64 - 1 and
  // passes, while 18446744073709551617 is 2^64 + 1 and is refused, where wrapping would have made
  // it id 1. The row with alg none and an HS256 signature is signed with the right key, so its
  // header alone must get it refused.
  struct Row {
    const char* name;
    std::string token;
    bool accepted;
  } rows[] = {
      {"hand-made HS256", good, true},
      {"other key", ForgeToken(hs256, Payload(future), "another-key", "sha256"), false},
      {"alg none", ForgeToken(R"({"alg":"none","typ":"JWT"})", Payload(future), kKey, "none"), false},
      {"alg none with HS256 signature", ForgeToken(R"({"alg":"none"})", Payload(future), kKey, "sha256"), false},
      {"HS512 same key", ForgeToken(R"({"alg":"HS512","typ":"JWT"})", Payload(future), kKey, "sha512"), false},
      {"expired", ForgeToken(hs256, Payload(past), kKey, "sha256"), false},
      {"no exp", ForgeToken(hs256, R"({"id":42,"username":"ops"})", kKey, "sha256"), false},
      {"id as text", ForgeToken(hs256, R"({"exp":)" + std::to_string(future) + R"(,"id":"42","username":"ops"})", kKey, "sha256"), false},
      {"id with a fraction", ForgeToken(hs256, R"({"exp":)" + std::to_string(future) + R"(,"id":1.5,"username":"ops"})", kKey, "sha256"), false},
      {"negative id", ForgeToken(hs256, R"({"exp":)" + std::to_string(future) + R"(,"id":-1,"username":"ops"})", kKey, "sha256"), false},
      {"id past 64 bits", ForgeToken(hs256, R"({"exp":)" + std::to_string(future) + R"(,"id":18446744073709551617,"username":"ops"})", kKey, "sha256"), false},
      {"largest id", ForgeToken(hs256, R"({"exp":)" + std::to_string(future) + R"(,"id":18446744073709551615,"username":"ops"})", kKey, "sha256"), true},
      {"truncated", good.substr(0, good.size() - 3), false},
      {"signature dropped", good.substr(0, good.rfind('.') + 1), false},
      {"two parts", good.substr(0, good.rfind('.')), false},
      {"Bearer prefix", "Bearer " + good, false},
      {"not a token", "hello", false},
      {"empty", "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ctx::VerifyToken(kKey, r.token, now).has_value(), r.accepted);
    // The second round asks about a token this thread has just seen: a pass must stay a pass, and
    // a refusal must not become one.
    for (const char* round : {"first", "again"}) {
      SCOPED_TRACE(round);
      EXPECT_EQ(ctx::VerifyRecentToken(kKey, r.token, now).has_value(), r.accepted);
    }
  }
  EXPECT_FALSE(ctx::VerifyToken("", good, now)) << "an empty key verifies nothing";
}

/// A token this thread verified before answers as the full check would: the
/// same account while it lasts, nothing once it expired, nothing under
/// another key, and one more token than the thread keeps pushes none out
/// wrongly.
TEST(Token, RecentTokensAnswerAsTheFullCheck) {
  const auto now = system_clock::now();
  const auto token = ctx::SignToken(kKey, 7, "first", now);
  ASSERT_TRUE(ctx::VerifyRecentToken(kKey, token, now));
  const auto again = ctx::VerifyRecentToken(kKey, token, now + hours(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Account.Id, 7u);
  EXPECT_EQ(again->Account.Username, "first");
  EXPECT_EQ(again->IssuedAt, duration_cast<milliseconds>(now.time_since_epoch()).count());
  // A remembered token is judged by the time passed to this call, not by the time it was first
  // verified.
  EXPECT_FALSE(ctx::VerifyRecentToken(kKey, token, now + hours(24 * 7) + seconds(1))) << "expired since";
  EXPECT_FALSE(ctx::VerifyRecentToken("a-rotated-key", token, now)) << "another key";
  EXPECT_TRUE(ctx::VerifyRecentToken(kKey, token, now)) << "still good under its own key";

  std::vector<std::string> many;
  // Twenty tokens with ids 100 to 119. Token i carries id 100 + i, so an answer taken from another
  // remembered token would show. The second pass asks for each one again after the others have
  // gone through.
  for (std::uint64_t id = 100; id < 120; ++id) many.push_back(ctx::SignToken(kKey, id, "u" + std::to_string(id), now));
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < many.size(); ++i) {
      const auto v = ctx::VerifyRecentToken(kKey, many[i], now);
      ASSERT_TRUE(v) << i;
      EXPECT_EQ(v->Account.Id, 100 + i);
    }
  }
}

/// The issue time, by which ended tokens are told apart: iat with its
/// milliseconds, else exp less the lifetime; an iat that is not a number
/// refuses the token.
TEST(Token, IssueTimeComesFromIatElseExp) {
  const auto now = system_clock::now();
  const long long exp = duration_cast<seconds>(now.time_since_epoch()).count() + 3600;
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  // Places iat in the payload as raw JSON, so a caller can pass a number or, with quotes, a
  // string.
  const auto with = [&](const std::string& iat) {
    return ForgeToken(hs256, R"({"exp":)" + std::to_string(exp) + R"(,"iat":)" + iat + R"(,"id":42,"username":"ops"})",
                      kKey, "sha256");
  };
  // Without iat the issue time is exp less 604800 seconds (7 * 86400), times 1000 for
  // milliseconds. A negative iat does not refuse the token; it is reported as 0.
  struct Row {
    const char* name;
    std::string token;
    // In milliseconds; nothing means the token must be refused.
    std::optional<long long> issuedAt;
  } rows[] = {
      {"no iat", ForgeToken(hs256, Payload(exp), kKey, "sha256"), (exp - 604800) * 1000},
      {"iat with milliseconds", with("1700000000.123"), 1700000000123LL},
      {"iat whole seconds", with("1700000000"), 1700000000000LL},
      {"iat as text", with(R"("1700000000")"), std::nullopt},
      {"iat negative", with("-5"), 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto v = ctx::VerifyToken(kKey, r.token, now);
    // Ends the test on a mismatch, so past this line v and issuedAt are both set or both empty.
    ASSERT_EQ(v.has_value(), r.issuedAt.has_value());
    if (v) {
      EXPECT_EQ(v->IssuedAt, *r.issuedAt);
    }
  }
  // Two tokens signed a millisecond apart are told apart.
  const auto a = ctx::VerifyToken(kKey, ctx::SignToken(kKey, 1, "a", now), now);
  const auto b = ctx::VerifyToken(kKey, ctx::SignToken(kKey, 1, "a", now + milliseconds(1)), now);
  ASSERT_TRUE(a && b);
  // Both tokens start from the same now, so the difference is 1 wherever now falls within its
  // millisecond.
  EXPECT_EQ(b->IssuedAt - a->IssuedAt, 1);
}

}  // namespace
