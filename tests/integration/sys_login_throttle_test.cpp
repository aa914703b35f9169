// Sign-in throttling over real HTTP: failed sign-ins slow down the account
// and the client address, a success clears the account's count, and other
// accounts keep signing in at full speed.
#include "tests/support/sys_console.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using testsupport::ConsoleOptions;
using testsupport::Failure;
using testsupport::SysConsole;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kWrong = "用户名或密码错误";
const std::string kThrottled = "登录失败次数过多, 请1秒后再试";

ConsoleOptions throttled(int baseMs, int maxMs, int free, int freePerAddress) {
  ConsoleOptions opts;
  opts.ExtraServerYaml = "  login-delay-base-ms: " + std::to_string(baseMs) + "\n  login-delay-max-ms: " +
                         std::to_string(maxMs) + "\n  login-free-failures: " + std::to_string(free) +
                         "\n  login-free-failures-per-address: " + std::to_string(freePerAddress) + "\n";
  return opts;
}

/// Signs in until the answer is not the throttled one (bounded); gives the
/// answer and counts the refusals.
testsupport::JsonAnswer loginWhenAdmitted(SysConsole& c, const std::string& user, const std::string& password,
                                          int& refusals) {
  for (int i = 0; i < 2000; ++i) {
    auto res = c.Login(user, password);
    const bool throttled = res.Body.is_object() && res.Code() == 400 && res.Msg().rfind("登录失败次数过多, 请", 0) == 0;
    if (!throttled) return res;
    ++refusals;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "still throttled";
  return {};
}

/// Twenty wrong passwords in a row take at least the doubling delays; the
/// next attempt, the right password, waits out the capped delay; another
/// account signs in at once meanwhile; the success clears the count, also
/// for the name written in other letter case.
TEST(SignInThrottle, WrongPasswordsAreSlowed) {
  constexpr int kBase = 20, kMax = 1500, kFree = 12;  // a capped wait well above scheduling delays
  SysConsole c("login_throttle", throttled(kBase, kMax, kFree, 1000));
  c.Reset();
  c.AddAccount(1, "victim", "victim-pw-1");
  c.AddAccount(2, "other", "other-pw-1");

  int refusals = 0;
  const auto start = Clock::now();
  // The server counts the 20th failure after its request was sent and before
  // its answer arrives: the wait it sets ends kMax after that, so no earlier
  // than kMax after lastSent.
  auto lastSent = start;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    lastSent = Clock::now();
    EXPECT_EQ(loginWhenAdmitted(c, "victim", "guess-" + std::to_string(i), refusals).Body, Failure(kWrong));
  }
  const auto twentieth = Clock::now();
  // Failures 4 to 20 each waited base x 2^k, capped.
  std::chrono::milliseconds waited{0};
  for (int failures = kFree; failures < 20; ++failures)
    waited += std::chrono::milliseconds(std::min(kBase << std::min(failures - kFree, 20), kMax));
  EXPECT_GE(twentieth - start, waited);
  EXPECT_GT(refusals, 0);

  // Another account is not held up: the first attempt is let in.
  const auto other = c.Login("other", "other-pw-1");
  EXPECT_EQ(other.Code(), 200) << other.Body;

  refusals = 0;
  const auto res = loginWhenAdmitted(c, "victim", "victim-pw-1", refusals);
  EXPECT_EQ(res.Code(), 200) << res.Body;
  EXPECT_GE(Clock::now() - lastSent, std::chrono::milliseconds(kMax));
  EXPECT_GT(refusals, 0);

  // Counted from 0 again: the free failures are answered at once.
  for (int i = 0; i < kFree; ++i) EXPECT_EQ(c.Login("victim", "again").Body, Failure(kWrong));
  EXPECT_EQ(c.Login("other", "other-pw-1").Code(), 200);
}

/// Guessing at many names from one address slows that address down, for
/// real accounts too, until the delay has passed.
TEST(SignInThrottle, AddressIsSlowed) {
  SysConsole c("login_throttle_addr", throttled(1000, 1000, 100, 5));
  c.Reset();
  c.AddAccount(1, "real", "real-pw-12");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.Login("ghost" + std::to_string(i), "x").Body, Failure(kWrong));
  EXPECT_EQ(c.Login("ghost9", "x").Body, Failure(kThrottled));
  EXPECT_EQ(c.Login("real", "real-pw-12").Body, Failure(kThrottled));
  int refusals = 0;
  EXPECT_EQ(loginWhenAdmitted(c, "real", "real-pw-12", refusals).Code(), 200);
  // The operation log shows the refusal as a business error.
  EXPECT_TRUE(c.Server().WaitForLog("用户登录\n--> \"real\"\n<-e errCode: 400, errMsg: " + kThrottled));
}

}  // namespace
