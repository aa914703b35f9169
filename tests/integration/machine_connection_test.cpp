// The console's one SSH connection per machine, over real HTTP against a
// private sshd of each test's own: shared by concurrent first requests,
// replaced after the sshd restarted, refused when the host key changed,
// dropped when the machine is saved.
#include "tests/support/machine_console.hpp"
#include "tests/support/wait_for.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>
#include <vector>

using namespace std::chrono_literals;
using testsupport::MachineConsole;

namespace {

const std::string kSuccess = R"({"code":200,"msg":"success","data":null})";

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

class MachineConnection : public ::testing::Test {
 protected:
  MachineConnection() : console_("machine_conn") {
    EXPECT_EQ(boost::json::serialize(console_.Save(sshd_.Env())), kSuccess);
    id_ = console_.LastMachineId();
    // The save's connection test has closed its connection.
    EXPECT_TRUE(testsupport::WaitFor([&] { return sshd_.CountConnections() == 0; }, 10s));
  }
  std::string stderrText() { return console_.Server().Process().Stderr(); }

  testsupport::PrivateSshd sshd_;
  MachineConsole console_;
  std::uint64_t id_ = 0;
};

/// Simultaneous first requests for a machine open one SSH connection, and
/// later requests keep using it.
TEST_F(MachineConnection, SimultaneousFirstRequestsShareOneConnection) {
  constexpr int kRequests = 8;
  std::vector<std::future<boost::json::value>> tops;
  for (int i = 0; i < kRequests; ++i) tops.push_back(std::async(std::launch::async, [&] { return console_.Top(id_); }));
  for (auto& t : tops) EXPECT_EQ(t.get().at("code"), 200);
  EXPECT_EQ(sshd_.CountConnections(), 1);
  EXPECT_EQ(console_.Top(id_).at("code"), 200);
  EXPECT_EQ(sshd_.CountConnections(), 1);
  EXPECT_EQ(count(stderrText(), "机器连接：127.0.0.1:" + std::to_string(sshd_.Env().Port)), 1u);
}

/// After the machine's sshd restarted (its connections cut), the next
/// request drops the broken client and connects again.
TEST_F(MachineConnection, RestartedSshdIsReconnected) {
  ASSERT_EQ(console_.Top(id_).at("code"), 200);
  sshd_.Restart();
  EXPECT_EQ(console_.Top(id_).at("code"), 200);
  const auto log = stderrText();
  EXPECT_EQ(count(log, "机器连接："), 2u) << log;
  EXPECT_EQ(count(log, "机器连接已断开, 重新连接: m (127.0.0.1:"), 1u) << log;
  EXPECT_EQ(count(log, "删除机器连接缓存 id: " + std::to_string(id_)), 1u) << log;
  EXPECT_EQ(sshd_.CountConnections(), 1);

  // And again: every restart is survived.
  sshd_.Restart();
  EXPECT_EQ(console_.Top(id_).at("code"), 200);
  EXPECT_EQ(count(stderrText(), "机器连接："), 3u);
}

/// A machine whose host key changed is refused, with the cause and the way
/// out in the log; once the operator removed the old key it works again.
TEST_F(MachineConnection, ChangedHostKeyIsRefused) {
  ASSERT_EQ(console_.Top(id_).at("code"), 200);
  sshd_.Rekey();
  EXPECT_EQ(boost::json::serialize(console_.Top(id_)), R"({"code":400,"msg":"获取客户端错误","data":{"cause":"host key changed"}})");
  EXPECT_TRUE(console_.Server().WaitForLog("获取客户端错误: host key of machine m (127.0.0.1:"));
  EXPECT_NE(stderrText().find("ssh-keygen -R \"[127.0.0.1]:" + std::to_string(sshd_.Env().Port) + "\" -f " +
                              console_.KnownHostsFile()),
            std::string::npos)
      << stderrText();
  EXPECT_EQ(boost::json::serialize(console_.Save(sshd_.Env(), "m", id_)),
            R"({"code":400,"msg":"该机器无法连接","data":{"cause":"host key changed"}})");

  testsupport::ShellOutput("ssh-keygen -q -R '[127.0.0.1]:" + std::to_string(sshd_.Env().Port) + "' -f " +
                           console_.KnownHostsFile() + " 2>/dev/null");
  EXPECT_EQ(console_.Top(id_).at("code"), 200);
}

/// A saved edit reaches the connection: the cached client made with the old
/// address and login is closed, and the next status request dials the new
/// ones (another sshd: another port, user and password).
TEST_F(MachineConnection, SavingDropsTheCachedClient) {
  ASSERT_EQ(console_.Top(id_).at("code"), 200);
  ASSERT_EQ(sshd_.CountConnections(), 1);
  testsupport::PrivateSshd other;
  ASSERT_EQ(boost::json::serialize(console_.Save(other.Env(), "moved", id_)), kSuccess);
  EXPECT_TRUE(testsupport::WaitFor([&] { return sshd_.CountConnections() == 0; }, 10s)) << "old client not closed";
  EXPECT_TRUE(testsupport::WaitFor([&] { return other.CountConnections() == 0; }, 10s));
  EXPECT_EQ(console_.Top(id_).at("code"), 200);
  EXPECT_EQ(other.CountConnections(), 1);
  EXPECT_EQ(sshd_.CountConnections(), 0);
}

}  // namespace
