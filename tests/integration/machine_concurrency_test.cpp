// Many callers on one machine's connection at once: command runs, a terminal
// and SFTP transfers interleave instead of waiting for each other.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "server/devops/infrastructure/machine/machine.hpp"
#include "tests/support/slack.hpp"
#include "tests/support/sshd_env.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

testsupport::PrivateSshd& sshd() {
  static testsupport::PrivateSshd server;
  return server;
}

std::string readLocal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

/// 20 sleeping commands and an SFTP listing on one Cli run side by side over
/// one TCP connection: the listing ends before the first command does, and
/// all of them together take a few commands' time (one after the other they
/// would take 20).
TEST(MachineConcurrency, ParallelRunsAndListingShareOneConnection) {
  auto& server = sshd();
  machine::Cli cli(server.Env().Conn(), server.NewKnownHostsFile());
  cli.Connect();
  auto sftp = cli.GetSftpCli();

  constexpr int kRuns = 20;
  const auto command = testsupport::Slackened(2s);
  const auto start = Clock::now();
  std::vector<std::future<std::pair<std::string, Clock::time_point>>> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(std::async(std::launch::async, [&cli, i, command] {
      auto out = cli.Run("sleep " + std::to_string(command.count()) + "; echo " + std::to_string(i));
      return std::make_pair(std::move(out), Clock::now());
    }));
  }
  auto listing = std::async(std::launch::async, [&] {
    auto entries = sftp->ReadDir("/");
    return std::make_pair(entries.size(), Clock::now());
  });
  std::this_thread::sleep_for(command / 2);  // the commands are running now
  EXPECT_EQ(server.CountConnections(), 1);

  const auto [entries, listed] = listing.get();
  EXPECT_GT(entries, 3u);
  for (int i = 0; i < kRuns; ++i) {
    const auto [out, ended] = runs[i].get();
    EXPECT_EQ(out, std::to_string(i) + "\n");
    EXPECT_LT(listed, ended) << "the listing waited for command " << i;
  }
  EXPECT_LT(Clock::now() - start, 4 * command) << "the commands ran one after another";
  EXPECT_EQ(server.CountConnections(), 1);
}

/// A terminal stays interactive while large files are read over SFTP on the
/// same connection: its output keeps flowing and typed input is echoed back,
/// never held up for as long as the reads last. The reads go on for four
/// times the bound on a pause (so that a terminal waiting for them would
/// show), which is generous for a loaded machine and stretched by Slack() in
/// sanitizer builds, where the file is smaller too.
TEST(MachineConcurrency, TerminalStaysInteractiveDuringLargeSftpReads) {
  auto& server = sshd();
  machine::Cli cli(server.Env().Conn(), server.NewKnownHostsFile());
  const std::string path = server.Env().Home() + "/large.bin";
  const auto pause = testsupport::Slackened(500ms);
  cli.Run("head -c " + std::to_string(100000000 / testsupport::Slack()) + " /dev/urandom > " + path);
  const std::string local = readLocal(path);
  auto sftp = cli.GetSftpCli();

  std::mutex mu;
  std::condition_variable cv;
  std::string output;
  std::vector<Clock::time_point> ticks;
  auto shell = cli.GetSession();
  shell->SetOutput([&](std::string_view data) {
    std::lock_guard lock(mu);
    output.append(data);
    for (std::size_t at = 0; (at = output.find("tick\r\n", at)) != std::string::npos; at += 6) {
      ticks.push_back(Clock::now());
      output.erase(at, 6);
    }
    cv.notify_all();
  });
  shell->RequestPty("xterm", 80, 24);
  shell->Shell();
  // Ticks every 50 ms in the background; the terminal echoes what is typed.
  shell->Write("(while :; do echo tick; sleep 0.05; done &)\r");
  std::this_thread::sleep_for(500ms);

  std::atomic<bool> reading{true};
  std::vector<Clock::duration> echoes;
  std::thread typist([&] {
    for (int n = 0; reading; ++n) {
      const std::string word = "<" + std::to_string(n) + ">";
      const auto sent = Clock::now();
      shell->Write(word);
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 10 * pause, [&] { return output.find(word) != std::string::npos; })) break;
      echoes.push_back(Clock::now() - sent);
      lock.unlock();
      std::this_thread::sleep_for(50ms);
    }
  });

  const auto readStart = Clock::now();
  int reads = 0;
  do {
    const auto content = sftp->ReadFile(path);
    ++reads;
    EXPECT_TRUE(content.Data == local) << "read " << reads << " got " << content.Data.size() << " bytes";
  } while (Clock::now() - readStart < 4 * pause);
  const auto readEnd = Clock::now();
  reading = false;
  typist.join();
  shell->Close();

  std::lock_guard lock(mu);
  const auto period = readEnd - readStart;
  // Each round is one echo (within the bound, below) and a 50 ms sleep:
  // fewer rounds mean the typist stopped waiting for an echo.
  EXPECT_GE(static_cast<long>(echoes.size()), period / (pause + 50ms)) << "typed input waited for the reads";
  for (auto latency : echoes) EXPECT_LT(latency, pause);
  auto longestGap = Clock::duration::zero();
  auto last = readStart;
  int during = 0;
  for (auto t : ticks) {
    if (t < readStart || t > readEnd) continue;
    ++during;
    longestGap = std::max(longestGap, t - last);
    last = t;
  }
  EXPECT_GE(during, period / pause);
  EXPECT_LT(std::max(longestGap, readEnd - last), pause) << reads << " reads";
}

/// Reads, writes, listings and stats from many threads on one SFTP client:
/// every caller gets its own answer.
TEST(MachineConcurrency, SftpRequestsFromManyThreads) {
  auto& server = sshd();
  machine::Cli cli(server.Env().Conn(), server.NewKnownHostsFile());
  const std::string dir = server.Env().Home() + "/many";
  cli.Run("rm -rf " + dir + " && mkdir " + dir + " && head -c 3000000 /dev/urandom > " + dir + "/shared.bin");
  const std::string shared = readLocal(dir + "/shared.bin");
  auto sftp = cli.GetSftpCli();

  std::vector<std::future<void>> workers;
  for (int w = 0; w < 6; ++w) {
    workers.push_back(std::async(std::launch::async, [&, w] {
      for (int round = 0; round < 4; ++round) {
        const std::string own = dir + "/w" + std::to_string(w);
        const std::string text(100'000 + w * 1000 + round, static_cast<char>('a' + w));
        sftp->WriteFile(own, text);
        EXPECT_TRUE(sftp->ReadFile(own).Data == text);
        EXPECT_EQ(sftp->Stat(own).Size, text.size());
        EXPECT_TRUE(sftp->ReadFile(dir + "/shared.bin", 1000 * w, 500'000).Data == shared.substr(1000 * w, 500'000));
        EXPECT_GE(sftp->ReadDir(dir).size(), 1u);
      }
    }));
  }
  for (auto& w : workers) w.get();
}

/// Closing a Cli while calls are under way ends every one of them, with a
/// result or ConnectionBroken, and none hangs.
TEST(MachineConcurrency, CloseDuringUseEndsEveryCall) {
  auto& server = sshd();
  machine::Cli cli(server.Env().Conn(), server.NewKnownHostsFile());
  auto sftp = cli.GetSftpCli();
  std::atomic<int> broken{0};
  std::vector<std::future<void>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      try {
        if (i % 2) {
          cli.Run("sleep 5");
        } else {
          for (;;) sftp->ReadDir("/");
        }
        ADD_FAILURE() << "call " << i << " outlived the close";
      } catch (const machine::ConnectionBroken&) {
        ++broken;
      }
    }));
  }
  std::this_thread::sleep_for(500ms);
  cli.Close();
  for (auto& c : calls) EXPECT_EQ(c.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(broken.load(), 8);
  EXPECT_TRUE(cli.IsBroken());
}

/// When the connection ends, no output handler runs once its caller was told
/// of the end (the caller may free what the handler writes into), while other
/// channels still pass output during their close.
TEST(MachineConcurrency, NoOutputAfterTheCallerWasToldOfTheEnd) {
  auto& server = sshd();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    machine::Cli cli(server.Env().Conn(), server.NewKnownHostsFile());
    constexpr int kSessions = 6;
    std::vector<std::unique_ptr<machine::Session>> sessions;
    std::array<std::atomic<bool>, kSessions> told{};
    std::array<std::atomic<int>, kSessions> late{};
    for (int i = 0; i < kSessions; ++i) {
      sessions.push_back(cli.GetSession());
      sessions.back()->SetOutput([&, i](std::string_view) {
        if (told[i]) ++late[i];
      });
      sessions.back()->Exec("yes");
    }
    std::vector<std::future<void>> callers;
    for (int i = 0; i < kSessions; ++i) {
      callers.push_back(std::async(std::launch::async, [&, i] {
        try {
          for (;;) sessions[i]->Write("");
        } catch (const machine::SshError&) {
          told[i] = true;
        }
      }));
    }
    std::this_thread::sleep_for(200ms);
    cli.Close();
    for (auto& c : callers) ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
    for (int i = 0; i < kSessions; ++i) {
      EXPECT_TRUE(told[i]);
      EXPECT_EQ(late[i], 0) << "session " << i;
    }
  }
}

}  // namespace
