// Extra connections for bulk transfers against a private sshd whose
// connections the test counts, on a clock the test steps by hand: transfers
// at once spread over at most the limit of extra connections, terminals and
// runs stay on the shared one, idle extra ones close after a minute, a
// machine that takes no more connections has transfers go on the ones it
// has, and a save or removal of the machine reaches the extra ones.
#include "server/devops/infrastructure/machine/cli_cache.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/sshd_env.hpp"
#include "tests/support/wait_for.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <future>
#include <vector>

using namespace std::chrono_literals;

namespace {

class BulkConnections : public ::testing::Test {
 protected:
  BulkConnections() : dir_("kv-bulk") {
    machine::InitCliCache(sshd_.NewKnownHostsFile(), clock_.Fn());
    std::ofstream(file_) << content_;
  }
  ~BulkConnections() override {
    machine::SetBulkConnections(4);
    machine::InitCliCache(dir_.Path() + "/known_hosts");  // no Cli outlives the test
  }
  machine::MachineLoader loader() {
    return [this](std::uint64_t) { return std::optional<machine::ConnInfo>(sshd_.Env().Conn(7, "bulk")); };
  }
  std::shared_ptr<machine::SftpCli> transfer() { return machine::GetBulkSftp(7, machine::GetCli(7, loader()), loader()); }
  /// count transfers at once, each of which has read the file whole.
  std::vector<std::shared_ptr<machine::SftpCli>> transfers(int count) {
    std::vector<std::shared_ptr<machine::SftpCli>> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(transfer());
      EXPECT_EQ(out.back()->ReadFile(file_).Data, content_);
    }
    return out;
  }
  static testsupport::LogCapture& log() {
    static testsupport::LogCapture capture;
    return capture;
  }
  testsupport::PrivateSshd sshd_;
  testsupport::TempDir dir_;
  testsupport::FakeClock clock_;
  const std::string file_ = sshd_.Env().Home() + "/bulk.txt";
  const std::string content_ = std::string(100000, 'b') + "end";
  const std::size_t logStart_ = log().Text().size();
};

/// However many transfers run at once, the machine has the shared
/// connection and at most the limit of extra ones; with fewer transfers than
/// that, one connection each; with a limit of 0, the shared one only.
TEST_F(BulkConnections, TransfersSpreadOverAtMostTheLimit) {
  struct Case {
    std::size_t limit;
    int transfers;
    int connections;
  };
  for (const auto& c : {Case{2, 6, 3}, Case{4, 3, 3}, Case{0, 4, 1}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", " + std::to_string(c.transfers) + " transfers");
    machine::SetBulkConnections(c.limit);
    {
      const auto running = transfers(c.transfers);
      EXPECT_EQ(sshd_.CountConnections(), c.connections);
    }
    machine::EndClis(7);
    EXPECT_TRUE(testsupport::WaitFor([&] { return sshd_.CountConnections() == 0; }, 20s));
  }
}

/// Transfers started together from many threads still dial one extra
/// connection at a time and stay within the limit.
TEST_F(BulkConnections, ConcurrentTransfersStayWithinTheLimit) {
  machine::SetBulkConnections(3);
  std::vector<std::future<std::shared_ptr<machine::SftpCli>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [this] {
      auto sftp = transfer();
      EXPECT_EQ(sftp->ReadFile(file_).Data, content_);
      return sftp;
    }));
  }
  std::vector<std::shared_ptr<machine::SftpCli>> running;
  for (auto& call : calls) running.push_back(call.get());
  EXPECT_EQ(sshd_.CountConnections(), 4);
}

/// While transfers occupy every connection, a terminal's or a run's client
/// is still the shared one, and using it opens no connection.
TEST_F(BulkConnections, TerminalsAndRunsStayOnTheSharedConnection) {
  machine::SetBulkConnections(2);
  const auto shared = machine::GetCli(7, loader());
  const auto running = transfers(4);
  ASSERT_EQ(sshd_.CountConnections(), 3);
  const auto run = machine::GetCli(7, loader());
  EXPECT_EQ(run, shared);
  EXPECT_EQ(run->Run("echo on shared"), "on shared\n");
  auto terminal = machine::GetCli(7, loader())->GetSession();
  EXPECT_EQ(sshd_.CountConnections(), 3);
}

/// An extra connection stays when its transfers end and is closed once a
/// minute passed without one; the shared one stays; later transfers dial anew.
TEST_F(BulkConnections, IdleExtraConnectionsClose) {
  machine::SetBulkConnections(2);
  const auto shared = machine::GetCli(7, loader());
  transfers(3);
  EXPECT_EQ(sshd_.CountConnections(), 3) << "closed with their last transfer";
  clock_.Advance(61s);
  EXPECT_TRUE(testsupport::WaitFor([&] { return sshd_.CountConnections() == 1; }, 30s)) << "not closed when idle";
  EXPECT_EQ(shared->Run("echo still"), "still\n");
  const auto again = transfers(2);
  EXPECT_EQ(sshd_.CountConnections(), 2);
}

/// A machine that answers no new connection: the transfer goes on the
/// shared connection and succeeds, and no further extra dial is tried until
/// a minute passed.
TEST_F(BulkConnections, RefusedExtraConnectionFallsBack) {
  machine::SetBulkConnections(2);
  const auto shared = machine::GetCli(7, loader());
  ASSERT_EQ(sshd_.CountConnections(), 1);
  ASSERT_EQ(::kill(sshd_.Pid(), SIGSTOP), 0);  // the listener; the accepted connection's own process goes on
  std::vector<std::shared_ptr<machine::SftpCli>> running;
  try {
    running = transfers(3);
  } catch (...) {
    ::kill(sshd_.Pid(), SIGCONT);
    throw;
  }
  ::kill(sshd_.Pid(), SIGCONT);
  const auto logged = log().Text().substr(logStart_);
  EXPECT_NE(logged.find("机器批量连接失败, 使用已有连接: "), std::string::npos) << logged;
  EXPECT_EQ(sshd_.CountConnections(), 1);
  running.push_back(transfer());
  EXPECT_EQ(sshd_.CountConnections(), 1) << "dialled again within the minute";
  clock_.Advance(61s);
  running.push_back(transfer());
  EXPECT_EQ(running.back()->ReadFile(file_).Data, content_);
  EXPECT_TRUE(testsupport::WaitFor([&] { return sshd_.CountConnections() == 2; }, 20s));
}

/// A save lets transfers on extra connections finish and later ones dial
/// anew; a removal ends every transfer of the machine, extra ones included.
TEST_F(BulkConnections, SaveAndRemovalReachExtraConnections) {
  machine::SetBulkConnections(1);
  auto before = transfers(2);
  ASSERT_EQ(sshd_.CountConnections(), 2);
  machine::RenewCli(7);
  for (const auto& sftp : before) EXPECT_EQ(sftp->ReadFile(file_).Data, content_);
  auto after = transfers(2);
  EXPECT_EQ(sshd_.CountConnections(), 4);
  before.clear();
  EXPECT_TRUE(testsupport::WaitFor([&] { return sshd_.CountConnections() == 2; }, 20s)) << "saved-over ones not closed";

  machine::EndClis(7);
  for (const auto& sftp : after) EXPECT_ANY_THROW(sftp->ReadFile(file_));
  after.clear();
  EXPECT_TRUE(testsupport::WaitFor([&] { return sshd_.CountConnections() == 0; }, 20s));
}

}  // namespace
