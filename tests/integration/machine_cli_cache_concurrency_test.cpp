// cliCache and GetCli against the shared private sshd, on a clock the test
// steps by hand: one Cli per machine while it is used, also for concurrent
// first requests, evicted and closed after 30 idle minutes, failures not
// cached, broken clients replaced once.
#include "server/devops/infrastructure/machine/cli_cache.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/sshd_env.hpp"
#include "tests/support/wait_for.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <vector>

using namespace std::chrono_literals;

namespace {

class CliCache : public ::testing::Test {
 protected:
  CliCache() : sshd_(testsupport::SshdFromEnv()), dir_("kv-clicache") {
    machine::InitCliCache(dir_.Path() + "/known_hosts", clock_.Fn());
  }
  // No Cli outlives the test: the process's end finds no open connection.
  ~CliCache() override { machine::InitCliCache(dir_.Path() + "/known_hosts"); }
  /// What was logged since the test began.
  std::string logged() const { return log().Text().substr(logStart_); }
  /// A loader of the one machine id 7 that counts its calls.
  machine::MachineLoader loader(std::optional<machine::ConnInfo> info) {
    return [this, info](std::uint64_t id) {
      EXPECT_EQ(id, 7u);
      ++loads_;
      return info;
    };
  }
  static testsupport::LogCapture& log() {
    static testsupport::LogCapture capture;  // for the whole run: the sweeper logs too
    return capture;
  }
  testsupport::SshdEnv sshd_;
  testsupport::TempDir dir_;
  testsupport::FakeClock clock_;
  std::atomic<int> loads_{0};
  const std::size_t logStart_ = log().Text().size();
};

/// A used Cli stays; one idle for more than 30 minutes is swept, logged and
/// closed, and the next request makes a new one.
TEST_F(CliCache, SharedWhileUsedEvictedWhenIdle) {
  const auto get = loader(sshd_.Conn(7, "cached"));
  const auto first = machine::GetCli(7, get);
  EXPECT_EQ(machine::GetCli(7, get), first);
  EXPECT_EQ(first->Run("echo hi"), "hi\n");
  clock_.Advance(29min);
  EXPECT_EQ(machine::GetCli(7, get), first);
  EXPECT_EQ(loads_, 1);
  EXPECT_NE(logged().find("机器连接：" + sshd_.Host + ":" + std::to_string(sshd_.Port)), std::string::npos);

  clock_.Advance(31min);
  EXPECT_TRUE(testsupport::WaitFor([&] { return first->IsBroken(); }, 20s)) << "not swept";
  EXPECT_TRUE(testsupport::WaitFor([&] { return logged().find("删除机器连接缓存 id: 7") != std::string::npos; }, 5s));
  const auto second = machine::GetCli(7, get);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Run("echo again"), "again\n");
  EXPECT_EQ(loads_, 2);
}

/// A machine that is not there, or cannot be logged in to, leaves nothing
/// in the cache: every request tries again.
TEST_F(CliCache, FailuresAreNotCached) {
  for (int i = 0; i < 2; ++i) {
    try {
      machine::GetCli(7, loader(std::nullopt));
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "机器不存在");
    }
  }
  auto wrong = sshd_.Conn(7);
  wrong.Password += "x";
  EXPECT_THROW(machine::GetCli(7, loader(wrong)), machine::SshError);
  EXPECT_EQ(loads_, 3);
  EXPECT_EQ(machine::GetCli(7, loader(sshd_.Conn(7)))->Run("echo ok"), "ok\n");
  EXPECT_EQ(loads_, 4);
}

/// A Cli that broke is dropped (and closed, with the eviction's log line) by
/// the next request, which connects again.
TEST_F(CliCache, BrokenClientIsReplaced) {
  const auto get = loader(sshd_.Conn(7, "breaks"));
  const auto first = machine::GetCli(7, get);
  first->Close();
  const auto second = machine::GetCli(7, get);
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->IsBroken());
  EXPECT_EQ(second->Run("echo fresh"), "fresh\n");
  EXPECT_EQ(machine::GetCli(7, get), second);
  EXPECT_EQ(loads_, 2);
  const auto text = logged();
  EXPECT_NE(text.find("机器连接已断开, 重新连接: breaks ("), std::string::npos) << text;
  EXPECT_NE(text.find("删除机器连接缓存 id: 7"), std::string::npos) << text;
}

/// Requests that arrive together share one new Cli: when the machine has
/// none yet, and again when the one it had broke.
TEST_F(CliCache, ConcurrentRequestsMakeOneClient) {
  const auto get = loader(sshd_.Conn(7, "together"));
  const auto together = [&] {
    std::vector<std::future<std::shared_ptr<machine::Cli>>> calls;
    for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [&] { return machine::GetCli(7, get); }));
    std::vector<std::shared_ptr<machine::Cli>> clis;
    for (auto& c : calls) clis.push_back(c.get());
    return clis;
  };
  const auto first = together();
  for (const auto& cli : first) EXPECT_EQ(cli, first[0]);
  EXPECT_EQ(loads_, 1);

  first[0]->Close();
  const auto second = together();
  for (const auto& cli : second) EXPECT_EQ(cli, second[0]);
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(second[0]->Run("echo one"), "one\n");
  EXPECT_EQ(loads_, 2);
  const auto text = logged();
  const auto evicted = text.find("删除机器连接缓存 id: 7");
  EXPECT_NE(evicted, std::string::npos) << text;
  EXPECT_EQ(evicted, text.rfind("删除机器连接缓存 id: 7")) << text;
}

/// A port that takes connections and never says a word: an SSH dial to it
/// hangs until the connect timeout.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

/// A first request to a machine that does not answer does not hold up a
/// first request to another machine.
TEST_F(CliCache, DeadMachineDoesNotHoldUpOthers) {
  SilentListener silent;
  auto dead = sshd_.Conn(8, "silent");
  dead.Port = silent.Port();
  const auto live = sshd_.Conn(7, "live");
  auto stuck = std::async(std::launch::async, [&] {
    return machine::GetCli(8, [&](std::uint64_t) { return std::optional(dead); });
  });
  std::this_thread::sleep_for(200ms);  // the dial to the silent port is under way
  const auto cli = machine::GetCli(7, loader(live));
  EXPECT_EQ(cli->Run("echo live"), "live\n");
  EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout) << "the silent machine answered?";
  EXPECT_THROW(stuck.get(), machine::SshError);
}

/// A Cli that carries an open terminal outlives any idle time; once the last
/// terminal on it has ended, a Cli that the sweep removed meanwhile is
/// closed and logged, and the next request makes a new one.
TEST_F(CliCache, PinnedClientIsNotEvicted) {
  const auto get = loader(sshd_.Conn(7, "pinned"));
  const auto first = machine::GetCli(7, get);
  auto pin = machine::PinCli(7, first);
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(machine::PinCli(7, std::make_shared<machine::Cli>(sshd_.Conn(7), dir_.Path() + "/kh")), nullptr);
  clock_.Advance(31min);
  std::this_thread::sleep_for(6s);  // at least one sweep (every 5 seconds) has run
  EXPECT_FALSE(first->IsBroken());
  EXPECT_EQ(logged().find("删除机器连接缓存 id: 7"), std::string::npos);
  EXPECT_EQ(first->Run("echo still"), "still\n");

  clock_.Advance(31min);
  std::this_thread::sleep_for(6s);
  EXPECT_FALSE(first->IsBroken());
  pin.reset();
  EXPECT_TRUE(first->IsBroken());
  EXPECT_NE(logged().find("删除机器连接缓存 id: 7"), std::string::npos);
  const auto second = machine::GetCli(7, get);
  EXPECT_NE(second, first);
  EXPECT_EQ(loads_, 2);
}

/// A dropped Cli is closed at once. One that carries a terminal is closed
/// with it when the machine was removed (End), and goes on until the terminal
/// ends when the machine was saved (Keep), while new requests get a new Cli.
TEST_F(CliCache, DropEndsOrKeepsTerminals) {
  const auto get = loader(sshd_.Conn(7, "dropped"));
  const auto plain = machine::GetCli(7, get);
  machine::DropCli(7, machine::OpenTerminals::Keep);
  EXPECT_TRUE(plain->IsBroken());

  const auto kept = machine::GetCli(7, get);
  EXPECT_NE(kept, plain);
  auto pin = machine::PinCli(7, kept);
  ASSERT_NE(pin, nullptr);
  machine::DropCli(7, machine::OpenTerminals::Keep);
  EXPECT_FALSE(kept->IsBroken());
  const auto fresh = machine::GetCli(7, get);
  EXPECT_NE(fresh, kept);
  EXPECT_EQ(kept->Run("echo old"), "old\n");
  pin.reset();
  EXPECT_TRUE(kept->IsBroken());
  EXPECT_FALSE(fresh->IsBroken());

  auto freshPin = machine::PinCli(7, fresh);
  ASSERT_NE(freshPin, nullptr);
  machine::DropCli(7, machine::OpenTerminals::End);
  EXPECT_TRUE(fresh->IsBroken());
  freshPin.reset();
  EXPECT_NE(machine::GetCli(7, get), fresh);
  EXPECT_EQ(loads_, 4);
}

}  // namespace
