// The machine's sshd restarted (every connection it had cut) under the
// console's work on it:
// - a download: the client sees the answer cut off, never a hang and never a
//   short body passed off as whole; the next download reconnects and is whole;
// - an open terminal: the browser is told with one text message and the
//   connection closed; the next terminal reconnects and works;
// - an upload's transfer to the machine while its body arrives: the failure
//   is logged, nothing is spooled and the file's name holds no part of it;
//   the next upload reconnects and lands;
// - a script run: the run fails with the connection named as the cause.
#include "tests/support/files_console.hpp"
#include "tests/support/hostile.hpp"
#include "tests/support/script_console.hpp"
#include "tests/support/http_stream.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/sshd_env.hpp"
#include "tests/support/wait_for.hpp"
#include "tests/support/ws_client.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>

using namespace std::chrono_literals;

namespace {

void expectServing(testsupport::FilesConsole& c) {
  ASSERT_TRUE(c.Server().Process().Running());
  EXPECT_EQ(c.Call("GET", "/api/sys/resources").Status, 200);
  std::string marker;
  EXPECT_FALSE(testsupport::LooksLikeCrash(c.Server().Process().Stderr(), &marker)) << marker;
}

TEST(FaultSshd, RestartDuringADownload) {
  testsupport::PrivateSshd sshd;
  testsupport::FilesConsole c("fault_sshd", sshd.Env());
  testsupport::RemoteDir dir(c.Sshd(), "fault_download");
  constexpr std::uint64_t kSize = 256ull << 20;
  dir.Sh("mkdir -p entry && head -c " + std::to_string(kSize) + " /dev/urandom > entry/big.bin");
  const auto fid = c.AddEntry(dir.Path() + "/entry");
  const auto target = c.FilesUrl(fid, "read") + "?type=1&path=" + testsupport::QueryEscape(dir.Path() + "/entry/big.bin");
  const std::map<std::string, std::string> headers{{"Authorization", c.Token()}};

  auto cut = std::async(std::launch::async, [&] {
    bool restarted = false;
    return testsupport::StreamGet(c.Server().Port(), target, headers, [&](std::uint64_t bytes) {
      if (!restarted && bytes >= (4u << 20)) {
        restarted = true;
        sshd.Restart();
      }
    });
  });
  ASSERT_EQ(cut.wait_for(120s), std::future_status::ready) << "the download hangs after the sshd went";
  const auto got = cut.get();
  EXPECT_EQ(got.Status, 200);
  EXPECT_FALSE(got.Complete) << got.Bytes << " bytes";
  EXPECT_LT(got.Bytes, kSize);

  const auto whole = testsupport::StreamGet(c.Server().Port(), target, headers);
  EXPECT_TRUE(whole.Complete);
  EXPECT_EQ(whole.Bytes, kSize);
  expectServing(c);
}

TEST(FaultSshd, RestartUnderAnOpenTerminal) {
  testsupport::PrivateSshd sshd;
  testsupport::FilesConsole c("fault_sshd_term", sshd.Env(), {}, {"machine:terminal"});
  const auto target = "/api/machines/" + std::to_string(c.MachineId()) + "/terminal?token=" + c.Token();
  const auto cmd = [](testsupport::WsClient& ws, const std::string& line) {
    ws.Send(boost::json::serialize(boost::json::object{{"type", "cmd"}, {"msg", line + "\r"}}));
  };

  testsupport::WsClient ws(c.Server().Port(), target);
  cmd(ws, "echo ready-$((20+1))");
  ASSERT_NE(ws.ReadUntil("ready-21", 10s).find("ready-21"), std::string::npos);
  // The shell is busy writing when its server goes.
  cmd(ws, "while :; do echo tick; sleep 0.05; done");
  ASSERT_NE(ws.ReadUntil("tick", 10s).find("tick"), std::string::npos);
  sshd.Restart();
  std::string last;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    const auto m = ws.Read(30s);
    if (!m) break;
    last = *m;
  }
  EXPECT_EQ(last, "连接已断开") << c.Server().Process().Stderr();
  EXPECT_EQ(ws.WaitEnd(5s), testsupport::WsEndKind::TcpClosed);

  testsupport::WsClient again(c.Server().Port(), target);
  cmd(again, "echo again-$((40+2))");
  EXPECT_NE(again.ReadUntil("again-42", 15s).find("again-42"), std::string::npos);
  expectServing(c);
}

TEST(FaultSshd, RestartDuringAnUploadsTransfer) {
  testsupport::PrivateSshd sshd;
  testsupport::TempDir spool("fault-spool");
  testsupport::ConsoleOptions opts;
  opts.Launcher = {"/usr/bin/env", "TMPDIR=" + spool.Path()};
  testsupport::FilesConsole c("fault_sshd_up", sshd.Env(), opts);
  testsupport::RemoteDir dir(c.Sshd(), "fault_upload");
  dir.Sh("mkdir -p entry");
  const auto fid = c.AddEntry(dir.Path() + "/entry");
  testsupport::TempDir local("fault-up");
  const auto file = local.Path() + "/big.bin";
  constexpr std::uint64_t kSize = 512ull << 20;
  testsupport::ShellOutput("head -c " + std::to_string(kSize) + " /dev/urandom > " + file);
  const auto spooled = [&] {
    return std::distance(std::filesystem::directory_iterator(spool.Path()), std::filesystem::directory_iterator{});
  };

  // The bytes go to a temporary file beside the target while the body
  // arrives. The server goes while the client holds back the rest, once the
  // first megabytes have reached the machine; the answer is the one of every
  // upload (the transfer's failure is the log's).
  const auto remote = dir.Path() + "/entry/big.bin";
  const auto res = c.UploadFile(fid, dir.Path() + "/entry", "big.bin", file, testsupport::HoldAfter(16u << 20, [&] {
    ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::UploadTempBytes(dir.Path() + "/entry") >= (1u << 20); },
                                     60s))
        << "the transfer did not start while the body arrived";
    EXPECT_EQ(spooled(), 0) << "a part taken as it arrives is not spooled";
    sshd.Restart();
  }));
  ASSERT_EQ(res.Body, R"({"code":200,"msg":"success","data":null})");
  ASSERT_FALSE(std::filesystem::exists(remote)) << "the transfer ended before the server went";

  EXPECT_TRUE(c.Server().WaitForLog("文件上传失败 machine: " + std::to_string(c.MachineId()) + ", fileId: " +
                                    std::to_string(fid) + ", path: " + dir.Path() + "/entry, file: big.bin: "))
      << c.Server().Process().Stderr();
  EXPECT_TRUE(testsupport::WaitFor([&] { return spooled() == 0; }, 10s)) << spooled() << " spool files left";
  // The connection was gone: the part written stays under its temporary
  // name, never under the file's.
  EXPECT_FALSE(std::filesystem::exists(remote));

  // A later upload connects anew and lands whole.
  EXPECT_EQ(c.Upload(fid, dir.Path() + "/entry", "small.txt", "after the restart").Code(), 200);
  EXPECT_TRUE(testsupport::WaitFor([&] { return dir.ReadFile("entry/small.txt") == "after the restart"; }, 15s));
  EXPECT_TRUE(testsupport::WaitFor([&] { return spooled() == 0; }, 10s));
  expectServing(c);
}

TEST(FaultSshd, RestartDuringAScriptRun) {
  testsupport::PrivateSshd sshd;
  testsupport::ScriptConsole c("fault_sshd_script", sshd.Env());
  // The command outlasts every bound here: only the lost connection can end
  // the run.
  const auto script = c.AddScript(c.MachineId(), "long", "echo started; sleep 3600; echo done");
  auto run = std::async(std::launch::async, [&] { return c.Run(c.MachineId(), script); });
  // The script is running when its server goes.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return !testsupport::ShellOutput("pgrep -u " + sshd.Env().User + " -f '^sleep 3600$' || true").empty(); },
      20s));
  sshd.Restart();
  ASSERT_EQ(run.wait_for(testsupport::Slackened(60s)), std::future_status::ready) << "the run hangs after the server went";
  const auto answer = run.get();
  ASSERT_FALSE(answer.Body.is_null());
  EXPECT_EQ(answer.Code(), 400) << boost::json::serialize(answer.Body);
  // The run's failure names the lost connection, not an exit status.
  EXPECT_EQ(answer.Msg().rfind("执行命令失败：connection to machine sshd (", 0), 0u) << answer.Msg();
  EXPECT_NE(answer.Msg().find(") lost ("), std::string::npos) << answer.Msg();
  EXPECT_EQ(c.Run(c.MachineId(), c.AddScript(c.MachineId(), "short", "echo again")).Body.at("data"), "again\n");
}

}  // namespace
