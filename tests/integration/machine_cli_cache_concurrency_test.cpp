// cliCache and its leases against the shared private sshd, on a clock the
// test steps by hand: one Cli per machine while it is used, also for
// concurrent first requests, closed after 30 idle minutes unless leased,
// failures not cached, broken clients replaced once, renewals that leave
// holders their Cli, and an end that reaches every holder.
#include "server/devops/infrastructure/machine/cli_cache.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/slack.hpp"
#include "tests/support/sshd_env.hpp"
#include "tests/support/wait_for.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <iterator>
#include <thread>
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

/// A used Cli stays; once no one leases it, one idle for more than 30
/// minutes is swept, logged and closed, and the next request makes a new one.
TEST_F(CliCache, SharedWhileUsedClosedWhenIdle) {
  const auto get = loader(sshd_.Conn(7, "cached"));
  const std::weak_ptr<machine::Cli> first = machine::GetCli(7, get);
  EXPECT_EQ(machine::GetCli(7, get), first.lock());
  EXPECT_EQ(machine::GetCli(7, get)->Run("echo hi"), "hi\n");
  clock_.Advance(29min);
  EXPECT_EQ(machine::GetCli(7, get), first.lock());
  EXPECT_EQ(loads_, 1);
  EXPECT_NE(logged().find("机器连接：" + sshd_.Host + ":" + std::to_string(sshd_.Port)), std::string::npos);

  clock_.Advance(31min);
  EXPECT_TRUE(testsupport::WaitFor([&] { return first.expired(); }, 20s)) << "not swept";
  EXPECT_NE(logged().find("删除机器连接缓存 id: 7"), std::string::npos);
  EXPECT_EQ(machine::GetCli(7, get)->Run("echo again"), "again\n");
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

/// How often the sweep's line for machine 7 was logged since the test began.
std::size_t sweeps(const std::string& text) {
  std::size_t n = 0;
  for (auto at = text.find("删除机器连接缓存 id: 7"); at != std::string::npos; at = text.find("删除机器连接缓存 id: 7", at + 1)) ++n;
  return n;
}

/// A leased Cli outlives the idle rule: the sweep lets go of the cache's
/// reference (and logs it) while the Cli stays open and is handed out again;
/// once its last lease goes it is closed, and the next request dials.
TEST_F(CliCache, LeasedClientOutlivesIdleTime) {
  const auto get = loader(sshd_.Conn(7, "leased"));
  auto lease = machine::GetCli(7, get);
  const std::weak_ptr<machine::Cli> weak = lease;
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    clock_.Advance(31min);
    ASSERT_TRUE(testsupport::WaitFor([&] { return sweeps(logged()) == round; }, 20s)) << logged();
    EXPECT_FALSE(lease->IsBroken());
    EXPECT_EQ(lease->Run("echo still"), "still\n");
    EXPECT_EQ(machine::GetCli(7, get), lease);  // and cached again
  }
  EXPECT_EQ(loads_, 1);
  machine::RenewCli(7);
  EXPECT_FALSE(weak.expired());
  lease.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(machine::GetCli(7, get)->Run("echo new"), "new\n");
  EXPECT_EQ(loads_, 2);
}

/// A renewed (saved) machine: a Cli no one holds is closed at once; a held
/// one goes on for its holder while new requests get a new one, and is
/// closed when its holder lets go. Ending (removing) the machine closes every
/// Cli of it still held, those left to their holders by earlier renewals
/// included.
TEST_F(CliCache, RenewKeepsHoldersEndClosesEveryCli) {
  const auto get = loader(sshd_.Conn(7, "renewed"));
  const std::weak_ptr<machine::Cli> plain = machine::GetCli(7, get);
  machine::RenewCli(7);
  EXPECT_TRUE(plain.expired());

  auto kept = machine::GetCli(7, get);
  const std::weak_ptr<machine::Cli> keptWeak = kept;
  machine::RenewCli(7);
  EXPECT_FALSE(kept->IsBroken());
  auto older = machine::GetCli(7, get);
  EXPECT_NE(older, kept);
  EXPECT_EQ(kept->Run("echo old"), "old\n");
  kept.reset();
  EXPECT_TRUE(keptWeak.expired());
  EXPECT_FALSE(older->IsBroken());

  machine::RenewCli(7);
  auto newest = machine::GetCli(7, get);
  EXPECT_NE(newest, older);
  EXPECT_EQ(loads_, 4);
  machine::EndClis(7);
  for (const auto& cli : {older, newest}) {
    EXPECT_TRUE(cli->IsBroken());
    EXPECT_THROW(cli->Run("echo no"), machine::ConnectionBroken);
  }
  EXPECT_NE(machine::GetCli(7, get), newest);
  EXPECT_EQ(loads_, 5);
}

/// A dial that began before the machine was saved is not taken: the request
/// dials again and gets a Cli with the settings stored now.
TEST_F(CliCache, DialBeforeARenewalIsNotTaken) {
  std::promise<void> inLoader, renewed;
  auto renewedFuture = renewed.get_future();
  const auto get = [&](std::uint64_t) {
    if (loads_++ > 0) return std::optional(sshd_.Conn(7, "saved"));
    inLoader.set_value();
    renewedFuture.wait();
    return std::optional(sshd_.Conn(7, "before"));
  };
  auto request = std::async(std::launch::async, [&] { return machine::GetCli(7, get); });
  inLoader.get_future().wait();
  machine::RenewCli(7);
  renewed.set_value();
  const auto cli = request.get();
  EXPECT_EQ(cli->Machine().Name, "saved");
  EXPECT_EQ(loads_, 2);
  EXPECT_EQ(machine::GetCli(7, get), cli);
}

/// A run and a transfer started before a renewal keep their Cli: the run
/// ends as it would have, the file is read to its end, new requests get a
/// new Cli meanwhile, and the old one is closed once both let go.
TEST_F(CliCache, RunAndTransferKeepTheirCliAcrossARenewal) {
  const auto get = loader(sshd_.Conn(7, "busy"));
  std::string bytes;
  for (int i = 0; bytes.size() < (3u << 20); ++i) bytes += std::to_string(i) + '\n';
  const std::string data = dir_.Write("data", bytes), go = dir_.Path() + "/go";

  auto lease = machine::GetCli(7, get);
  const std::weak_ptr<machine::Cli> weak = lease;
  auto reader = machine::WithLease(lease, lease->GetSftpCli()->OpenReader(data));
  std::string ran;
  std::thread run([cli = std::move(lease), &ran, &go] {
    try {
      ran = cli->Run("while [ ! -e " + go + " ]; do sleep 0.05; done; echo ran");
    } catch (const std::exception& e) {
      ran = e.what();
    }
  });
  machine::RenewCli(7);
  const auto fresh = machine::GetCli(7, get);
  EXPECT_NE(fresh, weak.lock());
  dir_.Write("go", "");
  run.join();
  EXPECT_EQ(ran, "ran\n");
  EXPECT_FALSE(weak.expired());  // the reader holds it

  std::string read;
  char buf[65536];
  while (const auto n = reader->Read(buf, sizeof buf)) read.append(buf, n);
  EXPECT_TRUE(read == bytes) << read.size() << " of " << bytes.size() << " bytes";
  reader.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(fresh->IsBroken());
  EXPECT_EQ(loads_, 2);
}

/// The threads of this process.
std::size_t threads() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

/// The last lease let go inside a callback on the Cli's own connection
/// thread: the Cli is closed without that thread waiting for itself, closing
/// the cache waits for that thread too, and the cache goes on (the next
/// request dials and runs).
TEST_F(CliCache, LastLeaseLetGoOnTheCliThread) {
  const auto get = loader(sshd_.Conn(7, "own-thread"));
  const auto before = threads();
  auto lease = machine::GetCli(7, get);
  const std::weak_ptr<machine::Cli> weak = lease;
  auto session = lease->GetSession();
  std::promise<bool> released;
  session->OnEnd([&lease, &released, &weak](const machine::ExitStatus&, const std::string&) {
    lease.reset();
    released.set_value(weak.expired());
  });
  machine::RenewCli(7);  // the cache lets go: the lease above is the last
  session->Exec("true");
  session->CloseInput();
  auto done = released.get_future();
  ASSERT_EQ(done.wait_for(testsupport::Slackened(60s)), std::future_status::ready) << "the end callback hung";
  EXPECT_TRUE(done.get());
  session.reset();
  machine::CloseAllClis();
  EXPECT_LE(threads(), before) << "a thread of the closed Cli is still running";
  EXPECT_EQ(machine::GetCli(7, get)->Run("echo next"), "next\n");
  EXPECT_EQ(loads_, 2);
}

}  // namespace
