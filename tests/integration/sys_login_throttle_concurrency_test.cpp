// Parallel guesses at one account: no more attempts are checked than the
// free failures allow, however many arrive at once.
#include "tests/support/sys_console.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

using testsupport::Failure;
using testsupport::SysConsole;

namespace {

/// The throttled answer, whatever number of seconds it names.
bool throttled(const testsupport::JsonAnswer& res) {
  return res.Status == 200 && res.Code() == 400 && res.Msg().starts_with("登录失败次数过多, 请") &&
         res.Msg().ends_with("秒后再试");
}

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
  int checked = 0, refused = 0;
  for (auto& a : answers) {
    const auto res = a.get();
    if (res.Body == Failure("用户名或密码错误")) {
      ++checked;
    } else if (throttled(res)) {
      ++refused;
    } else {
      ADD_FAILURE() << res.Body;
    }
  }
  EXPECT_EQ(checked, 3);
  EXPECT_EQ(refused, kGuesses - 3);
  // Even the right password waits now, whatever the letter case of the
  // name; another account does not.
  EXPECT_TRUE(throttled(c.Login("victim", "victim-pw-1")));
  EXPECT_TRUE(throttled(c.Login("VICTIM", "victim-pw-1")));
  EXPECT_EQ(c.Login("other", "other-pw-1").Code(), 200);
}

}  // namespace
