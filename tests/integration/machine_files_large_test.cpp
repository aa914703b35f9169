// Files far larger than the memory a transfer may take: a 2 GiB (sparse)
// download, a 1 GiB upload and a directory's tar.gz of 1 GiB, checked byte for byte through their SHA-256,
// while the server's resident memory stays near its idle figure.
#include "tests/support/files_console.hpp"
#include "tests/support/http_stream.hpp"
#include "tests/support/proc_stat.hpp"
#include "tests/support/wait_for.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <atomic>

using testsupport::FilesConsole;
using testsupport::RemoteDir;

namespace {

// What a transfer may add to the server's idle resident memory: its
// read-ahead or write-behind buffers and the socket's, nothing that grows
// with the file.
constexpr std::uint64_t kRssAllowanceKiB = 48u << 10;

// Under AddressSanitizer the freed memory waits in a quarantine of hundreds of
// MB and the allocator keeps what it had: the resident figure then grows with
// every allocation whatever the code does, so only the bytes are checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kChecksMemory = false;
#else
constexpr bool kChecksMemory = true;
#endif

class LargeFiles : public ::testing::Test {
 protected:
  LargeFiles()
      : c_("machine_files_large"), dir_(c_.Sshd(), std::string("files_large_") + ::testing::UnitTest::GetInstance()->current_test_info()->name()), entry_(dir_.Path()) {
    fid_ = c_.AddEntry(entry_);
    pid_ = c_.Server().Process().Pid();
  }

  /// The server's idle figure after a small download and upload have set up
  /// the SSH connection, the SFTP client and the worker threads.
  std::uint64_t warmIdleRss() {
    dir_.Sh("printf warm > warm.txt");
    EXPECT_EQ(c_.Read(fid_, entry_ + "/warm.txt", "1").Body, "warm");
    EXPECT_EQ(c_.Upload(fid_, entry_, "warm2.txt", "warm").Code(), 200);
    EXPECT_TRUE(testsupport::WaitFor([&] { return dir_.ReadFile("warm2.txt") == "warm"; }));
    return testsupport::RssBytes(pid_) / 1024;
  }

  FilesConsole c_;
  RemoteDir dir_;
  std::string entry_;
  std::uint64_t fid_ = 0;
  int pid_ = 0;
};

TEST_F(LargeFiles, TwoGiBDownloadKeepsMemoryFlat) {
  // Sparse, with a few marks so that an offset slip changes the digest.
  dir_.Sh("truncate -s 2G big.bin && for at in 0 123456789 1073741824 2147483000; do "
          "printf 'mark-%s' $at | dd of=big.bin bs=1 seek=$at conv=notrunc status=none; done");
  const auto expected = testsupport::FileSha256(entry_ + "/big.bin");
  const auto idle = warmIdleRss();
  std::uint64_t peak = idle;
  std::uint64_t nextSample = 0;
  auto got = testsupport::StreamGet(
      c_.Server().Port(), c_.FilesUrl(fid_, "read") + "?type=1&path=" + testsupport::QueryEscape(entry_ + "/big.bin"),
      {{"Authorization", c_.Token()}}, [&](std::uint64_t bytes) {
        if (bytes < nextSample) return;
        peak = std::max(peak, testsupport::RssBytes(pid_) / 1024);
        nextSample = bytes + (32u << 20);
      });
  EXPECT_EQ(got.Status, 200);
  EXPECT_EQ(got.Header["content-length"], std::to_string(2ull << 30));
  EXPECT_TRUE(got.Complete);
  EXPECT_EQ(got.Bytes, 2ull << 30);
  EXPECT_EQ(got.Sha256, expected);
  if (kChecksMemory) {
    EXPECT_LT(peak - idle, kRssAllowanceKiB) << "idle " << idle << " KiB, peak " << peak << " KiB";
  }
  std::cout << "download of 2 GiB: idle RSS " << idle << " KiB, peak " << peak << " KiB\n";
}

TEST_F(LargeFiles, OneGiBUploadKeepsMemoryFlat) {
  testsupport::TempDir local("kv-upload");
  const auto file = local.Path() + "/up.bin";
  testsupport::ShellOutput("head -c 1073741824 /dev/urandom > " + file);
  const auto expected = testsupport::FileSha256(file);
  const auto idle = warmIdleRss();
  std::uint64_t peak = idle;
  std::uint64_t nextSample = 0;
  const auto res = c_.UploadFile(fid_, entry_, "up.bin", file, [&](std::uint64_t bytes) {
    if (bytes < nextSample) return;
    peak = std::max(peak, testsupport::RssBytes(pid_) / 1024);
    nextSample = bytes + (32u << 20);
  });
  EXPECT_EQ(res.Body, R"({"code":200,"msg":"success","data":null})");
  const auto remote = entry_ + "/up.bin";
  // The background transfer: the file reaches its full size, then the
  // digest is compared.
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        peak = std::max(peak, testsupport::RssBytes(pid_) / 1024);
        std::error_code ec;
        return std::filesystem::file_size(remote, ec) == (1ull << 30) &&
               c_.Server().Process().Stderr().find("文件上传失败") == std::string::npos &&
               testsupport::FileSha256(remote) == expected;
      },
      std::chrono::minutes(5)));
  if (kChecksMemory) {
    EXPECT_LT(peak - idle, kRssAllowanceKiB) << "idle " << idle << " KiB, peak " << peak << " KiB";
  }
  std::cout << "upload of 1 GiB: idle RSS " << idle << " KiB, peak " << peak << " KiB\n";
}

/// A tar.gz of a directory holding 1 GiB (sparse, with marks) streams while
/// the server's memory stays near its idle figure, and lists and unpacks
/// back byte for byte.
TEST(LargeTree, OneGiBTarStreamsWithMemoryFlat) {
  FilesConsole c("machine_files_large_tar", testsupport::SshdFromEnv(), {}, {"machine:file:tar"});
  RemoteDir dir(c.Sshd(), "files_large_tar");
  dir.Sh("mkdir -p warm tree/sub && printf w > warm/w && truncate -s 1G tree/big.bin && "
         "for at in 0 123456789 1073741000; do "
         "printf 'mark-%s' $at | dd of=tree/big.bin bs=1 seek=$at conv=notrunc status=none; done && "
         "head -c 3000000 /dev/urandom > tree/sub/random.bin");
  const auto fid = c.AddEntry(dir.Path());
  const int pid = c.Server().Process().Pid();
  const auto tarUrl = [&](const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(c.Server().Port()) + c.FilesUrl(fid, "tar") +
           "?path=" + testsupport::QueryEscape(dir.Path() + "/" + path);
  };
  testsupport::TempDir local("kv-tar-large");
  const auto fetch = [&](const std::string& path, const std::string& file) {
    testsupport::ShellOutput("curl -sSf -o " + file + " -H 'Authorization: " + c.Token() + "' '" + tarUrl(path) + "'");
  };
  // The SSH connection, the SFTP client and the workers set up first.
  fetch("warm", local.Path() + "/warm.tar.gz");
  const std::uint64_t idle = testsupport::RssBytes(pid) / 1024;
  std::atomic<std::uint64_t> peak = idle;
  std::atomic<bool> done = false;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max<std::uint64_t>(peak, testsupport::RssBytes(pid) / 1024);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto archive = local.Path() + "/tree.tar.gz";
  fetch("tree", archive);
  done = true;
  sampler.join();

  const auto sha = [](const std::string& command) { return testsupport::ShellOutput(command + " | sha256sum").substr(0, 64); };
  EXPECT_EQ(sha("tar -xzOf " + archive + " tree/big.bin"), testsupport::FileSha256(dir.Path() + "/tree/big.bin"));
  EXPECT_EQ(sha("tar -xzOf " + archive + " tree/sub/random.bin"),
            testsupport::FileSha256(dir.Path() + "/tree/sub/random.bin"));
  const auto listing = testsupport::ShellOutput("tar -tvzf " + archive);
  EXPECT_NE(listing.find(" 1073741824 "), std::string::npos) << listing;
  EXPECT_NE(listing.find(" 3000000 "), std::string::npos) << listing;
  if (kChecksMemory) {
    EXPECT_LT(peak - idle, kRssAllowanceKiB) << "idle " << idle << " KiB, peak " << peak << " KiB";
  }
  std::cout << "tar.gz of 1 GiB: idle RSS " << idle << " KiB, peak " << peak << " KiB\n";
}

}  // namespace

namespace {

using testsupport::UploadTemps;

/// A console with the given grace period and an upload of size random bytes
/// as up.bin. While the client holds back the rest of the body, once the
/// first megabyte has reached the machine under its temporary name,
/// beforeStop runs and the server is sent SIGTERM; then the client sends the
/// rest as far as the server takes it. res: the answer, if one came.
struct StoppedUpload {
  StoppedUpload(const std::string& name, int grace, std::uint64_t size,
                const std::function<void()>& beforeStop = {}, testsupport::SshdEnv sshd = testsupport::SshdFromEnv())
      : c(name, std::move(sshd), options(grace)), dir(c.Sshd(), "files_" + name), fid(c.AddEntry(dir.Path())),
        local("kv-" + name), file(local.Path() + "/up.bin"), remote(dir.Path() + "/up.bin") {
    testsupport::ShellOutput("head -c " + std::to_string(size) + " /dev/urandom > " + file);
    expected = testsupport::FileSha256(file);
    try {
      res = c.UploadFile(fid, dir.Path(), "up.bin", file, testsupport::HoldAfter(8u << 20, [&] {
        EXPECT_TRUE(testsupport::WaitFor([&] { return testsupport::UploadTempBytes(dir.Path()) >= (1u << 20); }))
            << "the transfer did not start while the body arrived";
        EXPECT_FALSE(std::filesystem::exists(remote));
        if (beforeStop) beforeStop();
        EXPECT_EQ(::kill(c.Server().Process().Pid(), SIGTERM), 0);
      }));
    } catch (const std::exception&) {
      // The server went before it took the whole body.
    }
  }
  /// Whether the server's log tells of the transfer cut by the stop.
  bool CutLogged() {
    return c.Server().Process().Stderr().find(
               "文件上传失败 machine: " + std::to_string(c.MachineId()) + ", fileId: " + std::to_string(fid) +
               ", path: " + dir.Path() + ", file: up.bin: 写入文件失败: the server stopped before the transfer was done") !=
           std::string::npos;
  }
  static testsupport::ConsoleOptions options(int grace) {
    testsupport::ConsoleOptions opts;
    opts.ExtraServerYaml = "  shutdown-grace: " + std::to_string(grace) + "\n";
    return opts;
  }

  FilesConsole c;
  RemoteDir dir;
  std::uint64_t fid;
  testsupport::TempDir local;
  std::string file, remote, expected;
  std::optional<testsupport::HttpResponse> res;
};

/// A graceful stop while an upload's body arrives lets the body come and the
/// transfer finish: the upload is answered, the file lands whole, and the
/// server exits 0.
TEST(LargeFilesStop, StopWaitsForAnUploadsTransfer) {
  constexpr std::uint64_t kSize = 512ull << 20;
  StoppedUpload up("stop_upload", 120, kSize);
  ASSERT_TRUE(up.res.has_value());
  EXPECT_EQ(up.res->Body, R"({"code":200,"msg":"success","data":null})");
  EXPECT_EQ(up.c.Server().Process().Wait(std::chrono::seconds(120)), 0);
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(up.remote, ec), kSize);
  EXPECT_EQ(testsupport::FileSha256(up.remote), up.expected);
  EXPECT_TRUE(UploadTemps(up.dir.Path()).empty());
  const auto log = up.c.Server().Process().Stderr();
  EXPECT_EQ(log.find("文件上传失败"), std::string::npos) << log;
  EXPECT_NE(log.find("server stopped"), std::string::npos) << log;
}

/// A stop whose grace runs out while an upload's body arrives cuts its
/// transfer: the upload is not answered success, the file's name never
/// holds a part of it, the temporary file is removed and the cut is logged.
TEST(LargeFilesStop, StopCutsAnUploadWithoutAPartialFile) {
  StoppedUpload up("cut_upload", 0, 256u << 20);
  EXPECT_TRUE(up.c.Server().Process().Wait(std::chrono::seconds(60)).has_value());
  EXPECT_FALSE(up.res && up.res->Body.find("success") != std::string::npos) << up.res->Body;
  EXPECT_FALSE(std::filesystem::exists(up.remote));
  EXPECT_TRUE(UploadTemps(up.dir.Path()).empty()) << UploadTemps(up.dir.Path()).front();
  EXPECT_TRUE(up.CutLogged()) << up.c.Server().Process().Stderr();
}

/// The processes of an sshd (the listener and its sessions) stopped with
/// SIGSTOP, so that every connection to it hangs; continued when it goes.
class FrozenSshd {
 public:
  explicit FrozenSshd(const testsupport::SshdEnv& env) : env_(env) {}
  ~FrozenSshd() {
    for (const int pid : pids_) ::kill(pid, SIGCONT);
  }
  void Freeze() {
    const int root = std::stoi(testsupport::ShellOutput("cat " + env_.Dir + "/sshd.pid"));
    std::vector<int> tree{root};
    std::istringstream ps(testsupport::ShellOutput("ps -e -o pid=,ppid="));
    std::vector<std::pair<int, int>> all;
    for (int pid = 0, ppid = 0; ps >> pid >> ppid;) all.emplace_back(pid, ppid);
    for (std::size_t i = 0; i < tree.size(); ++i)
      for (const auto& [pid, ppid] : all)
        if (ppid == tree[i]) tree.push_back(pid);
    for (const int pid : tree)
      if (::kill(pid, SIGSTOP) == 0) pids_.push_back(pid);
  }

 private:
  const testsupport::SshdEnv env_;
  std::vector<int> pids_;
};

/// A stop that cuts a transfer hung on a machine that no longer answers
/// still logs it, and the process ends: the temporary file cannot be removed
/// then, but the file's name holds nothing.
TEST(LargeFilesStop, StopCutsAHungUploadAndLogsIt) {
  testsupport::PrivateSshd sshd;
  FrozenSshd frozen(sshd.Env());
  StoppedUpload up("hung_upload", 0, 256u << 20, [&] { frozen.Freeze(); }, sshd.Env());
  EXPECT_TRUE(up.c.Server().Process().Wait(std::chrono::seconds(60)).has_value());
  EXPECT_FALSE(std::filesystem::exists(up.remote));
  EXPECT_TRUE(up.CutLogged()) << up.c.Server().Process().Stderr();
}

/// An upload over an existing file replaces it whole: until the last byte is
/// there the old file stays as it was, then the new one is there at once,
/// with the old one's permission bits.
TEST_F(LargeFiles, UploadReplacesAFileWhole) {
  dir_.Sh("head -c " + std::to_string(32u << 20) + " /dev/urandom > old.bin && chmod 0751 old.bin");
  const auto remote = entry_ + "/old.bin";
  const auto before = testsupport::FileSha256(remote);
  testsupport::TempDir local("kv-replace");
  const auto file = local.Path() + "/new.bin";
  constexpr std::uint64_t kNewSize = 160u << 20;
  testsupport::ShellOutput("head -c " + std::to_string(kNewSize) + " /dev/urandom > " + file);
  const auto expected = testsupport::FileSha256(file);
  ASSERT_EQ(c_.UploadFile(fid_, entry_, "old.bin", file).Body, R"({"code":200,"msg":"success","data":null})");
  std::uint64_t samples = 0;
  std::string seen;  // the first size under the file's name that is neither file's
  bool replaced = false;
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(remote, ec);
        ++samples;
        if (ec || (size != 32u << 20 && size != kNewSize)) {
          seen = ec ? "no file" : std::to_string(size) + " bytes";
          return true;
        }
        replaced = size == kNewSize;
        return replaced;
      },
      std::chrono::minutes(3)));
  ASSERT_TRUE(replaced) << seen << " under the file's name during the transfer";
  EXPECT_NE(before, expected);
  EXPECT_EQ(testsupport::FileSha256(remote), expected);
  EXPECT_EQ(std::filesystem::status(remote).permissions() & std::filesystem::perms::mask,
            static_cast<std::filesystem::perms>(0751));
  EXPECT_TRUE(testsupport::WaitFor([&] { return UploadTemps(entry_).empty(); }));
  EXPECT_EQ(c_.Server().Process().Stderr().find("文件上传失败"), std::string::npos);
  std::cout << "size sampled " << samples << " times during the transfer\n";
}

}  // namespace
