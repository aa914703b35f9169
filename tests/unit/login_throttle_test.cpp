// Sign-in throttling on a hand-stepped clock: free failures, the doubling
// delay and its cap, refused attempts not counted, resets and forgetting.
#include "server/sys/application/login_throttle.hpp"

#include "tests/support/fake_clock.hpp"

#include <gtest/gtest.h>

using application::LoginThrottle;
using application::MemoryLoginThrottle;
using application::LoginThrottleSettings;
using namespace std::chrono_literals;

namespace {

LoginThrottleSettings settings(std::int64_t free = 2, std::int64_t freePerAddress = 100) {
  return LoginThrottleSettings{100ms, 1000ms, free, freePerAddress};
}

/// Fails `n` admitted attempts in a row, each as soon as it is admitted.
void failAdmitted(LoginThrottle& t, testsupport::FakeClock& clock, int n, const std::string& account,
                  const std::string& address) {
  for (int i = 0; i < n; ++i) {
    while (const auto wait = t.Admit(account, address)) clock.Advance(*wait);
  }
}

/// The delay grows from the base by doubling and stops at the cap.
TEST(LoginThrottle, DelayDoublesUpToTheCap) {
  const MemoryLoginThrottle t(settings());
  struct Row {
    std::int64_t failures;
    std::chrono::milliseconds delay;
  } rows[] = {{0, 0ms}, {1, 0ms}, {2, 100ms}, {3, 200ms}, {4, 400ms}, {5, 800ms}, {6, 1000ms}, {60, 1000ms}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.failures);
    EXPECT_EQ(t.DelayAfter(r.failures, 2), r.delay);
  }
}

/// After the free failures an attempt must wait; the time left shrinks with
/// the clock, and waiting it out admits the attempt. Refused attempts do not
/// lengthen the wait.
TEST(LoginThrottle, WaitsAfterTheFreeFailures) {
  testsupport::FakeClock clock;
  MemoryLoginThrottle t(settings(), clock.Fn());
  EXPECT_EQ(t.Admit("id 1", "10.0.0.1"), std::nullopt);
  EXPECT_EQ(t.Admit("id 1", "10.0.0.1"), std::nullopt);
  EXPECT_EQ(t.Admit("id 1", "10.0.0.1"), 100ms);
  clock.Advance(30ms);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(t.Admit("id 1", "10.0.0.1"), 70ms);
  clock.Advance(70ms);
  EXPECT_EQ(t.Admit("id 1", "10.0.0.1"), std::nullopt);
  EXPECT_EQ(t.Admit("id 1", "10.0.0.1"), 200ms);
  // Another account from the same address is not held up.
  EXPECT_EQ(t.Admit("id 2", "10.0.0.1"), std::nullopt);
}

/// A success starts the account's count again; the address keeps the
/// failures of other attempts but not the successful one.
TEST(LoginThrottle, SuccessResetsTheAccount) {
  testsupport::FakeClock clock;
  MemoryLoginThrottle t(settings(2, 4), clock.Fn());
  failAdmitted(t, clock, 2, "id 1", "10.0.0.1");
  ASSERT_EQ(t.Admit("id 1", "10.0.0.1"), 100ms);
  clock.Advance(100ms);
  ASSERT_EQ(t.Admit("id 1", "10.0.0.1"), std::nullopt);
  t.Succeeded("id 1", "10.0.0.1");
  EXPECT_EQ(t.Admit("id 1", "10.0.0.1"), std::nullopt);  // counted as failed again
  EXPECT_EQ(t.Admit("id 1", "10.0.0.1"), std::nullopt);
  EXPECT_EQ(t.Admit("id 1", "10.0.0.1"), 100ms);
  // The address now holds four failures, its free ones: the next name waits too.
  EXPECT_EQ(t.Admit("id 2", "10.0.0.1"), 100ms);
  EXPECT_EQ(t.Admit("id 2", "10.0.0.2"), std::nullopt);
}

/// A forgiven attempt (a right password before its second step) counts
/// neither for the account nor for the address, and keeps the account's
/// earlier failures: password and code in turn add no free guesses.
TEST(LoginThrottle, ForgivenAttemptKeepsEarlierFailures) {
  testsupport::FakeClock clock;
  MemoryLoginThrottle t(settings(2, 3), clock.Fn());
  failAdmitted(t, clock, 1, "id 1", "10.0.0.1");  // a wrong code
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(t.Admit("id 1", "10.0.0.1"), std::nullopt);  // the right password
    t.Forgive("id 1", "10.0.0.1");
  }
  ASSERT_EQ(t.Admit("id 1", "10.0.0.1"), std::nullopt);  // another wrong code: the second failure
  EXPECT_EQ(t.Admit("id 1", "10.0.0.1"), 100ms);
  // The address holds the two failures only: one more is free for another name.
  EXPECT_EQ(t.Admit("id 2", "10.0.0.1"), std::nullopt);
  EXPECT_EQ(t.Admit("id 3", "10.0.0.1"), 100ms);
}

/// Guessing from one address at many names is slowed by the address count.
TEST(LoginThrottle, AddressCountsAcrossNames) {
  testsupport::FakeClock clock;
  MemoryLoginThrottle t(settings(100, 4), clock.Fn());
  for (int i = 0; i < 4; ++i) ASSERT_EQ(t.Admit("name u" + std::to_string(i), "10.0.0.9"), std::nullopt);
  EXPECT_EQ(t.Admit("name fresh", "10.0.0.9"), 100ms);
  EXPECT_EQ(t.Admit("name fresh", "10.0.0.8"), std::nullopt);
}

/// Counts are forgotten after a quiet while (15 minutes here), so a stranger
/// cannot keep an operator waiting for long.
TEST(LoginThrottle, QuietKeysAreForgotten) {
  testsupport::FakeClock clock;
  MemoryLoginThrottle t(settings(), clock.Fn());
  failAdmitted(t, clock, 8, "id 1", "10.0.0.1");
  ASSERT_EQ(t.Admit("id 1", "10.0.0.1"), 1000ms);
  clock.Advance(15min + 1ms);
  EXPECT_EQ(t.Admit("id 1", "10.0.0.1"), std::nullopt);
  EXPECT_EQ(t.Admit("id 1", "10.0.0.1"), std::nullopt);
  EXPECT_EQ(t.Admit("id 1", "10.0.0.1"), 100ms);
}

/// The number of keys is bounded: the key quiet for the longest goes first.
TEST(LoginThrottle, KeysAreBounded) {
  testsupport::FakeClock clock;
  MemoryLoginThrottle t(settings(1, 1000), clock.Fn(), 4);
  ASSERT_EQ(t.Admit("id 1", "a"), std::nullopt);
  clock.Advance(1ms);
  ASSERT_EQ(t.Admit("id 1", "a"), 99ms);
  for (int i = 2; i <= 4; ++i) {
    clock.Advance(1ms);
    ASSERT_EQ(t.Admit("id " + std::to_string(i), "a"), std::nullopt);
  }
  // "id 1" was the quietest key and has been dropped to make room.
  EXPECT_EQ(t.Admit("id 1", "a"), std::nullopt);
  EXPECT_EQ(t.Admit("id 4", "a"), 100ms);
}

/// A flood from many addresses, at one name or at a new name each time, does
/// not make the table forget an account that is being guessed at.
TEST(LoginThrottle, FloodsKeepAGuessedAccount) {
  for (const bool newNames : {false, true}) {
    SCOPED_TRACE(newNames ? "a new name each time" : "one name");
    testsupport::FakeClock clock;
    MemoryLoginThrottle t(settings(2, 1000), clock.Fn(), 8);
    failAdmitted(t, clock, 4, "id victim", "10.0.0.1");
    const auto held = t.Admit("id victim", "10.0.0.2");
    ASSERT_EQ(held, 400ms);
    for (int i = 0; i < 100; ++i) {
      t.Admit(newNames ? "name " + std::to_string(i) : std::string("name flood"), "10.1.0." + std::to_string(i));
    }
    EXPECT_EQ(t.Admit("id victim", "10.0.0.3"), held);
  }
}

/// A base delay of 0 switches throttling off.
TEST(LoginThrottle, ZeroBaseDelayIsOff) {
  MemoryLoginThrottle t(LoginThrottleSettings{0ms, 1000ms, 0, 0});
  for (int i = 0; i < 100; ++i) ASSERT_EQ(t.Admit("id 1", "a"), std::nullopt);
}

}  // namespace
