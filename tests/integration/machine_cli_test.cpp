// The SSH client layer against a real OpenSSH server of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/biz/biz_error.hpp"
#include "server/devops/infrastructure/machine/machine.hpp"
#include "tests/support/slack.hpp"
#include "tests/support/sshd_env.hpp"

namespace {

using namespace std::chrono_literals;
using machine::Cli;
using machine::FileType;
using machine::SftpError;

testsupport::PrivateSshd& sshd() {
  static testsupport::PrivateSshd server;
  return server;
}

std::unique_ptr<Cli> newCli(testsupport::PrivateSshd& server = sshd()) {
  return std::make_unique<Cli>(server.Env().Conn(), server.NewKnownHostsFile());
}

std::string readLocal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

/// Collects a session's output; lets a test wait for a piece of text.
class Collector {
 public:
  machine::Session::OutputSink Sink() {
    return [this](std::string_view data) {
      std::lock_guard lock(mu_);
      text_.append(data);
      cv_.notify_all();
    };
  }
  bool WaitFor(const std::string& piece, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(piece) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

/// Polls cond until it holds or limit passes.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

/// Run returns the combined output of a command that succeeds, and an error
/// without output for one that fails, whatever it printed.
TEST(MachineCli, RunReturnsCombinedOutputOrFails) {
  struct Row {
    const char* name;
    const char* command;
    const char* output;  // expected output when the command succeeds
    int status;          // expected exit status; -1 for a signal
    const char* signal;
  };
  const Row rows[] = {
      {"echo", "echo hello", "hello\n", 0, ""},
      {"no output", "true", "", 0, ""},
      {"stdout and stderr in arrival order", "echo a; sleep 0.2; echo b >&2; sleep 0.2; echo c", "a\nb\nc\n", 0, ""},
      {"stderr only", "echo oops >&2", "oops\n", 0, ""},
      {"exit 1 after printing", "echo partial; exit 1", nullptr, 1, ""},
      {"exit 3", "exit 3", nullptr, 3, ""},
      {"killed by a signal", "echo before; kill -KILL $$", nullptr, -1, "KILL"},
      {"unknown command", "no-such-command-here", nullptr, 127, ""},
  };
  auto cli = newCli();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.output) {
      EXPECT_EQ(cli->Run(row.command), row.output);
      continue;
    }
    try {
      auto out = cli->Run(row.command);
      ADD_FAILURE() << "no error; output " << out;
    } catch (const machine::CommandFailed& e) {
      EXPECT_EQ(e.Status(), row.status);
      EXPECT_EQ(e.Signal(), row.signal);
    }
  }
  EXPECT_FALSE(cli->IsBroken());
}

/// Output larger than the channel window arrives whole (the window is
/// re-opened as the output is taken).
TEST(MachineCli, RunCollectsLargeOutput) {
  auto cli = newCli();
  const auto out = cli->Run("head -c 8000000 /dev/zero | tr '\\0' x");
  EXPECT_EQ(out.size(), 8000000u);
  EXPECT_EQ(out.find_first_not_of('x'), std::string::npos);
}

TEST(MachineCli, WrongPasswordAndUnreachableMachineFail) {
  auto& server = sshd();
  auto wrong = server.Env().Conn();
  wrong.Password += "x";
  const auto knownHosts = server.NewKnownHostsFile();
  try {
    machine::TestConn(wrong, knownHosts);
    ADD_FAILURE() << "wrong password accepted";
  } catch (const machine::SshError& e) {
    EXPECT_NE(std::string(e.what()).find("wrong user name or password"), std::string::npos) << e.what();
  }
  Cli cli(wrong, knownHosts);
  EXPECT_THROW(cli.Run("true"), machine::SshError);

  auto closedPort = server.Env().Conn();
  closedPort.Port = 1;  // nothing listens there
  EXPECT_THROW(machine::TestConn(closedPort, knownHosts), machine::SshError);
  EXPECT_NO_THROW(machine::TestConn(server.Env().Conn(), knownHosts));
}

/// The first contact records the host key; a changed key is refused with a
/// message naming the machine, the file and how to clear the old key.
TEST(MachineCli, HostKeyIsRecordedThenAChangedKeyIsRefused) {
  testsupport::PrivateSshd server;
  const auto knownHosts = server.NewKnownHostsFile();
  const auto info = server.Env().Conn(7, "db-host");
  ASSERT_FALSE(std::filesystem::exists(knownHosts));
  machine::TestConn(info, knownHosts);
  const auto recorded = readLocal(knownHosts);
  EXPECT_NE(recorded.find("[127.0.0.1]:" + std::to_string(info.Port)), std::string::npos) << recorded;
  machine::TestConn(info, knownHosts);  // the recorded key matches
  EXPECT_EQ(readLocal(knownHosts), recorded);

  server.Rekey();
  try {
    Cli(info, knownHosts).Connect();
    ADD_FAILURE() << "changed host key accepted";
  } catch (const machine::HostKeyChanged& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("db-host"), std::string::npos) << msg;
    EXPECT_NE(msg.find(knownHosts), std::string::npos) << msg;
    EXPECT_NE(msg.find("ssh-keygen -R"), std::string::npos) << msg;
  }
  EXPECT_EQ(readLocal(knownHosts), recorded);

  // The documented way of clearing the old key lets the new one be recorded.
  testsupport::ShellOutput("ssh-keygen -q -R '[127.0.0.1]:" + std::to_string(info.Port) + "' -f " + knownHosts +
                           " 2>/dev/null");
  EXPECT_NO_THROW(machine::TestConn(info, knownHosts));
}

/// A restarted server ends the connection: the Cli says so, its calls fail
/// with ConnectionBroken (a waiting terminal included), and a new Cli works.
TEST(MachineCli, RestartedServerBreaksTheCli) {
  testsupport::PrivateSshd server;
  const auto knownHosts = server.NewKnownHostsFile();
  Cli cli(server.Env().Conn(), knownHosts);
  ASSERT_EQ(cli.Run("echo up"), "up\n");
  auto shell = cli.GetSession();
  shell->RequestPty("xterm", 80, 24);
  shell->Shell();
  auto sftp = cli.GetSftpCli();
  ASSERT_FALSE(cli.IsBroken());

  server.Restart();
  EXPECT_TRUE(eventually([&] { return cli.IsBroken(); }));
  try {
    // The server may close the channel before the socket: no exit status then.
    EXPECT_EQ(shell->Wait().Code, -1);
  } catch (const machine::ConnectionBroken&) {
  }
  EXPECT_THROW(cli.Run("echo again"), machine::ConnectionBroken);
  EXPECT_THROW(cli.GetSession(), machine::ConnectionBroken);
  EXPECT_THROW(sftp->Stat("/"), machine::ConnectionBroken);

  Cli fresh(server.Env().Conn(), knownHosts);
  EXPECT_EQ(fresh.Run("echo again"), "again\n");
}

TEST(MachineCli, ClosedCliIsBrokenAndNotReconnected) {
  auto cli = newCli();
  ASSERT_EQ(cli->Run("echo x"), "x\n");
  cli->Close();
  EXPECT_TRUE(cli->IsBroken());
  EXPECT_THROW(cli->Run("echo x"), machine::ConnectionBroken);
  EXPECT_THROW(cli->Connect(), machine::ConnectionBroken);
  try {
    cli->GetSftpCli();
    ADD_FAILURE() << "closed client gave an SFTP client";
  } catch (const biz::BizError& e) {
    EXPECT_EQ(e.Error().rfind("连接ssh失败：", 0), 0u) << e.Error();
  }
}

/// A pseudo-terminal shell echoes input, reports its size and takes a window
/// change; its exit status arrives through Wait.
TEST(MachineCli, PtyShellTakesInputResizeAndReportsExit) {
  auto cli = newCli();
  auto shell = cli->GetSession();
  Collector out;
  shell->SetOutput(out.Sink());
  shell->RequestPty("xterm", 100, 30);
  shell->Shell();
  shell->Write("stty size; echo term=$TERM\r");
  EXPECT_TRUE(out.WaitFor("30 100")) << out.Text();
  EXPECT_TRUE(out.WaitFor("term=xterm")) << out.Text();
  shell->WindowChange(120, 40);
  shell->Write("stty size\r");
  EXPECT_TRUE(out.WaitFor("40 120")) << out.Text();
  shell->Write("exit 3\r");
  EXPECT_EQ(shell->Wait().Code, 3);
  EXPECT_THROW(shell->Write("ls\r"), machine::SshError);
}

/// Closing a session here ends its waiter at once with an error; output
/// that came before a handler was set is handed over when it is.
TEST(MachineCli, SessionCloseAndEarlyOutput) {
  auto cli = newCli();
  auto session = cli->GetSession();
  session->Exec("echo early; sleep 30");
  std::this_thread::sleep_for(300ms);
  Collector out;
  session->SetOutput(out.Sink());
  EXPECT_TRUE(out.WaitFor("early\n"));
  std::thread closer([&] { session->Close(); });
  EXPECT_THROW(session->Wait(), machine::SshError);
  closer.join();
  EXPECT_EQ(cli->Run("echo still"), "still\n");
}

/// At the server's session limit a new session is refused at once with
/// SessionRefused; the connection and its sessions go on, and a freed slot
/// can be used again.
TEST(MachineCli, SessionLimitIsRefusedQuickly) {
  constexpr int kMaxSessions = 64;  // scripts/sshd.sh
  auto cli = newCli();
  std::vector<std::unique_ptr<machine::Session>> held;
  for (int i = 0; i < kMaxSessions; ++i) {
    SCOPED_TRACE(i);
    held.push_back(cli->GetSession());
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(cli->GetSession(), machine::SessionRefused);
  EXPECT_THROW(cli->Run("true"), machine::SessionRefused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::Slackened(3s));
  EXPECT_FALSE(cli->IsBroken());
  held.back()->Exec("echo from-held");
  Collector out;
  held.back()->SetOutput(out.Sink());
  EXPECT_EQ(held.back()->Wait().Code, 0);
  EXPECT_EQ(out.Text(), "from-held\n");
  held.pop_back();
  // sshd frees the slot once it has collected the closed channel, which may
  // come after it has read the next request.
  EXPECT_TRUE(eventually([&] {
    try {
      return cli->Run("echo freed") == "freed\n";
    } catch (const machine::SessionRefused&) {
      return false;
    }
  }));
}

class MachineSftp : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_ = newCli();
    sftp_ = cli_->GetSftpCli();
    base_ = sshd().Env().Home() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    cli_->Run("rm -rf " + base_ + " && mkdir -p " + base_);
  }
  std::unique_ptr<Cli> cli_;
  std::shared_ptr<machine::SftpCli> sftp_;
  std::string base_;
};

/// Whole-file and ranged reads return the file's bytes for sizes around the
/// packet and pipeline boundaries.
TEST_F(MachineSftp, ReadFileWholeAndRanges) {
  constexpr std::uint64_t P = machine::SftpCli::MaxPacket;
  struct Row {
    const char* name;
    std::uint64_t size;
    std::uint64_t offset;
    std::uint64_t length;
  };
  const Row rows[] = {
      {"empty", 0, 0, machine::SftpCli::ToEnd},
      {"one byte", 1, 0, machine::SftpCli::ToEnd},
      {"one packet", P, 0, machine::SftpCli::ToEnd},
      {"one round", 16 * P, 0, machine::SftpCli::ToEnd},
      {"one round and a byte", 16 * P + 1, 0, machine::SftpCli::ToEnd},
      {"5 MB", 5'000'000, 0, machine::SftpCli::ToEnd},
      {"range inside", 200'000, 1000, 70'000},
      {"range over the end", 200'000, 190'000, 50'000},
      {"range past the end", 1000, 5000, 10},
      {"zero length", 1000, 10, 0},
  };
  EXPECT_EQ(sftp_->Stat(base_).Type, FileType::Directory);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = base_ + "/f" + std::to_string(row.size);
    cli_->Run("head -c " + std::to_string(row.size) + " /dev/urandom > " + path);
    const std::string local = readLocal(path);
    ASSERT_EQ(local.size(), row.size);
    const auto content = sftp_->ReadFile(path, row.offset, row.length);
    EXPECT_EQ(content.Info.Size, row.size);
    EXPECT_EQ(content.Info.Type, FileType::File);
    const std::string expected =
        row.offset >= local.size() ? std::string() : local.substr(row.offset, row.length);
    EXPECT_TRUE(content.Data == expected) << "got " << content.Data.size() << " bytes, want " << expected.size();
  }
}

TEST_F(MachineSftp, WriteCreateRenameRemove) {
  const std::string file = base_ + "/w.txt";
  std::string big(300'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  sftp_->WriteFile(file, big);
  EXPECT_TRUE(readLocal(file) == big);
  sftp_->WriteFile(file, "short");  // emptied first
  EXPECT_EQ(readLocal(file), "short");
  EXPECT_EQ(sftp_->Stat(file).Mode & 0777, 0644u);

  sftp_->CreateFile(base_ + "/empty");
  EXPECT_EQ(sftp_->Stat(base_ + "/empty").Size, 0u);
  sftp_->Mkdir(base_ + "/d");
  sftp_->Rename(file, base_ + "/d/moved.txt");
  EXPECT_EQ(readLocal(base_ + "/d/moved.txt"), "short");
  EXPECT_FALSE(std::filesystem::exists(file));

  sftp_->Remove(base_ + "/d/moved.txt");
  sftp_->RemoveDir(base_ + "/d");
  EXPECT_FALSE(std::filesystem::exists(base_ + "/d"));
}

TEST_F(MachineSftp, ReadDirListsEntriesWithAttributes) {
  cli_->Run("cd " + base_ + " && printf abc > a.txt && mkdir sub && ln -s sub link && touch -d @1700000000 a.txt");
  auto entries = sftp_->ReadDir(base_);
  std::map<std::string, machine::FileInfo> byName;
  for (auto& e : entries) byName[e.Name] = e;
  ASSERT_EQ(byName.size(), 3u);
  EXPECT_EQ(byName["a.txt"].Type, FileType::File);
  EXPECT_EQ(byName["a.txt"].Size, 3u);
  EXPECT_EQ(byName["a.txt"].MTime, 1700000000);
  EXPECT_EQ(byName["sub"].Type, FileType::Directory);
  EXPECT_EQ(byName["link"].Type, FileType::Symlink);
  EXPECT_EQ(sftp_->Lstat(base_ + "/link").Type, FileType::Symlink);
  EXPECT_EQ(sftp_->Stat(base_ + "/link").Type, FileType::Directory);

  // A directory larger than one listing batch.
  cli_->Run("mkdir " + base_ + "/many && cd " + base_ + "/many && for i in $(seq 1 300); do : > f$i; done");
  EXPECT_EQ(sftp_->ReadDir(base_ + "/many").size(), 300u);
}

/// Each failing request names its step; the client goes on working.
TEST_F(MachineSftp, FailuresNameTheStepAndTheServerStatus) {
  cli_->Run("mkdir -p " + base_ + "/full && : > " + base_ + "/full/x && : > " + base_ + "/f");
  struct Row {
    const char* name;
    std::function<void()> call;
    SftpError::Op op;
    int code;  // SSH_FX_*; -1: any
  };
  const std::string missing = base_ + "/missing";
  const Row rows[] = {
      {"list missing dir", [&] { sftp_->ReadDir(missing); }, SftpError::Op::List, 2},
      {"read missing file", [&] { sftp_->ReadFile(missing); }, SftpError::Op::Open, 2},
      {"read a directory", [&] { sftp_->ReadFile(base_); }, SftpError::Op::IsDirectory, 0},
      {"write a directory", [&] { sftp_->WriteFile(base_ + "/full", "x"); }, SftpError::Op::Open, -1},
      {"stat missing", [&] { sftp_->Stat(missing); }, SftpError::Op::Stat, 2},
      {"create existing", [&] { sftp_->CreateFile(base_ + "/f"); }, SftpError::Op::Open, -1},
      {"mkdir existing", [&] { sftp_->Mkdir(base_ + "/full"); }, SftpError::Op::Mkdir, -1},
      {"rmdir not empty", [&] { sftp_->RemoveDir(base_ + "/full"); }, SftpError::Op::Remove, -1},
      {"remove missing", [&] { sftp_->Remove(missing); }, SftpError::Op::Remove, 2},
      {"rename missing", [&] { sftp_->Rename(missing, base_ + "/y"); }, SftpError::Op::Rename, 2},
      {"write outside rights", [&] { sftp_->WriteFile("/etc/korvane-denied", "x"); }, SftpError::Op::Open, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.call();
      ADD_FAILURE() << "no error";
    } catch (const SftpError& e) {
      EXPECT_EQ(e.Operation(), row.op) << e.what();
      if (row.code >= 0) {
        EXPECT_EQ(e.Code(), row.code) << e.what();
      }
    }
  }
  EXPECT_EQ(sftp_->ReadDir(base_ + "/full").size(), 1u);
  EXPECT_FALSE(cli_->IsBroken());
}

TEST_F(MachineSftp, OneSftpClientPerCli) { EXPECT_EQ(cli_->GetSftpCli(), sftp_); }

}  // namespace
