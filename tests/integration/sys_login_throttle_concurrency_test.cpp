// Parallel guesses at one account: no more attempts are checked than the
// free failures allow, however many arrive at once.
#include "tests/support/sys_console.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

using testsupport::Failure;
using testsupport::SysConsole;

namespace {

TEST(SignInThrottleConcurrency, ParallelGuessesAreCountedBeforeTheyAreChecked) {
  testsupport::ConsoleOptions opts;
  opts.ExtraServerYaml =
      "  login-delay-base-ms: 60000\n  login-delay-max-ms: 60000\n  login-free-failures: 3\n"
      "  login-free-failures-per-address: 1000\n";
  SysConsole c("login_throttle_par", opts);
  c.Reset();
  c.AddAccount(1, "victim", "victim-pw-1");
  c.AddAccount(2, "other", "other-pw-1");

  constexpr int kGuesses = 24;
  std::vector<std::future<testsupport::JsonAnswer>> answers;
  for (int i = 0; i < kGuesses; ++i)
    answers.push_back(std::async(std::launch::async, [&c, i] { return c.Login("victim", "guess-" + std::to_string(i)); }));
  int checked = 0, throttled = 0;
  for (auto& a : answers) {
    const auto res = a.get();
    if (res.Body == Failure("用户名或密码错误")) {
      ++checked;
    } else if (res.Body == Failure("登录失败次数过多, 请60秒后再试")) {
      ++throttled;
    } else {
      ADD_FAILURE() << res.Body;
    }
  }
  EXPECT_EQ(checked, 3);
  EXPECT_EQ(throttled, kGuesses - 3);
  // Even the right password waits now; another account does not.
  EXPECT_EQ(c.Login("victim", "victim-pw-1").Body, Failure("登录失败次数过多, 请60秒后再试"));
  EXPECT_EQ(c.Login("other", "other-pw-1").Code(), 200);
}

}  // namespace
