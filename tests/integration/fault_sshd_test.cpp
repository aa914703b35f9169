// The machine's sshd restarted (every connection it had cut) in the middle of
// a download: the client sees the answer cut off, never a hang and never a
// short body passed off as whole; the next download of the file reconnects
// and is complete.
#include "tests/support/files_console.hpp"
#include "tests/support/hostile.hpp"
#include "tests/support/http_stream.hpp"
#include "tests/support/sshd_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace std::chrono_literals;

namespace {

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
  ASSERT_TRUE(c.Server().Process().Running());
  std::string marker;
  EXPECT_FALSE(testsupport::LooksLikeCrash(c.Server().Process().Stderr(), &marker)) << marker;
}

}  // namespace
