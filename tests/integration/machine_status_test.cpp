// The status operations of Cli that run the shell files kept beside the
// server (machine/shell/*.sh), against the shared private sshd (which runs on
// this machine, so its answers can be checked against the local system).
#include "base/biz/biz_error.hpp"
#include "server/devops/infrastructure/machine/machine.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/sshd_env.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

/// Runs in a fresh working directory holding machine/shell/, as the server
/// does; the test decides which shell files are there.
class MachineStatus : public ::testing::Test {
 protected:
  MachineStatus()
      : sshd_(testsupport::SshdFromEnv()), dir_("kv-status"), previous_(fs::current_path()),
        cli_(sshd_.Conn(5, "status"), dir_.Path() + "/known_hosts") {
    fs::create_directories(shellDir());
    fs::current_path(dir_.Path());
  }
  ~MachineStatus() override { fs::current_path(previous_); }
  fs::path shellDir() const { return fs::path(dir_.Path()) / "machine" / "shell"; }
  void install(const std::string& name) {
    fs::copy_file(fs::path(KORVANE_SOURCE_DIR) / "machine" / "shell" / (name + ".sh"), shellDir() / (name + ".sh"),
                  fs::copy_options::overwrite_existing);
  }
  testsupport::LogCapture log_;
  testsupport::SshdEnv sshd_;
  testsupport::TempDir dir_;
  fs::path previous_;
  machine::Cli cli_;
};

/// monitor.sh gives one sample; the file is read once, so deleting it
/// afterwards changes nothing.
TEST_F(MachineStatus, MonitorSample) {
  install("monitor");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto sample = cli_.GetMonitorInfo();
    ASSERT_TRUE(sample.has_value()) << log_.Text();
    EXPECT_EQ(sample->Id, 0u);
    EXPECT_EQ(sample->MachineId, 5u);
    EXPECT_GE(sample->CpuRate, 0);
    EXPECT_LE(sample->CpuRate, 100);
    EXPECT_GT(sample->MemRate, 0);
    EXPECT_LE(sample->MemRate, 100);
    EXPECT_TRUE(std::regex_match(sample->SysLoad, std::regex(R"(\d+\.\d\d,\d+\.\d\d,\d+\.\d\d)"))) << sample->SysLoad;
    EXPECT_TRUE(sample->CreateTime.has_value());
    fs::remove(shellDir() / "monitor.sh");
  }
}

/// A missing shell file is a business error (not remembered: once it is
/// there it is used); an empty one is read again on the next call.
TEST_F(MachineStatus, SystemAndProcessInfo) {
  try {
    cli_.GetSystemInfo();
    ADD_FAILURE() << "no error";
  } catch (const biz::BizError& e) {
    EXPECT_EQ(e.Error(), "获取shell文件失败");
  }
  EXPECT_NE(log_.Text().find("获取shell文件失败: ./machine/shell/system_info.sh: No such file or directory"),
            std::string::npos)
      << log_.Text();
  install("system_info");
  const auto info = cli_.GetSystemInfo();
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_NE(info.find(std::string("主机名: ") + host + "\n"), std::string::npos) << info;
  EXPECT_NE(info.find("内核: "), std::string::npos) << info;

  std::ofstream(shellDir() / "sys_info.sh").flush();  // empty
  EXPECT_EQ(cli_.GetProcessByName("sshd"), "");
  install("sys_info");
  const auto processes = cli_.GetProcessByName("sshd");
  EXPECT_EQ(processes.rfind("CPU:\n  PID USER", 0), 0u) << processes;
  EXPECT_NE(processes.find("内存:\n"), std::string::npos) << processes;

  // The fixed release file of Red Hat systems; empty where there is none.
  EXPECT_EQ(cli_.GetSystemVersion().Version, readFile("/etc/redhat-release"));
}

}  // namespace
