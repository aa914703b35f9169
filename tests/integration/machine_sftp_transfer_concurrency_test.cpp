// Streamed SFTP transfers on one shared SFTP client against the shared
// private sshd: their bytes arrive whole, other requests are served while a
// transfer runs, transfers run side by side, a transfer dropped halfway
// leaves the client working, and what the server refuses or fails, on
// opening or halfway, reaches the caller as the server's status.
#include <gtest/gtest.h>

#include <libssh/sftp.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "server/devops/infrastructure/machine/machine.hpp"
#include "tests/support/http_stream.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/sshd_env.hpp"

namespace {

using machine::Cli;

class SftpTransfer : public ::testing::Test {
 protected:
  SftpTransfer()
      : env_(testsupport::SshdFromEnv()), tmp_("kv-sftp-transfer"),
        cli_(std::make_unique<Cli>(env_.Conn(), tmp_.Path() + "/known_hosts")), sftp_(cli_->GetSftpCli()),
        base_(env_.Home() + "/transfer_" + ::testing::UnitTest::GetInstance()->current_test_info()->name()) {
    testsupport::ShellOutput("rm -rf " + base_ + " && mkdir -p " + base_ + " && chown " + env_.User + ": " + base_);
  }
  ~SftpTransfer() override { std::filesystem::remove_all(base_); }

  /// A file of random bytes on the machine; its SHA-256.
  std::string randomFile(const std::string& name, std::size_t mib) {
    const auto path = base_ + "/" + name;
    testsupport::ShellOutput("head -c " + std::to_string(mib << 20) + " /dev/urandom > " + path + " && chown " +
                             env_.User + ": " + path);
    return testsupport::FileSha256(path);
  }

  /// Reads the whole reader into a local file and returns its SHA-256.
  std::string drain(machine::SftpReader& reader, const std::string& name) {
    const auto local = tmp_.Path() + "/" + name;
    std::FILE* out = std::fopen(local.c_str(), "wb");
    std::string piece(200'000, '\0');  // not a multiple of the request size
    while (const auto n = reader.Read(piece.data(), piece.size())) std::fwrite(piece.data(), 1, n, out);
    std::fclose(out);
    return testsupport::FileSha256(local);
  }

  testsupport::SshdEnv env_;
  testsupport::TempDir tmp_;
  std::unique_ptr<Cli> cli_;
  std::shared_ptr<machine::SftpCli> sftp_;
  std::string base_;
};

/// While a reader is held back by a slow consumer, other requests on the same
/// client are answered; the reader's bytes still arrive whole.
TEST_F(SftpTransfer, OtherRequestsRunWhileAReaderWaits) {
  const auto sha = randomFile("big.bin", 48);
  auto reader = sftp_->OpenReader(base_ + "/big.bin");
  EXPECT_EQ(reader->Info().Size, 48u << 20);
  char first[1000];
  ASSERT_EQ(reader->Read(first, sizeof first), sizeof first);
  // The reader has run ahead as far as it may and waits; these go through.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(sftp_->Stat(base_).Type, machine::FileType::Directory);
    EXPECT_EQ(sftp_->ReadDir(base_).size(), 1u);
  }
  sftp_->WriteFile(base_ + "/small.txt", "small");
  EXPECT_EQ(sftp_->ReadFile(base_ + "/small.txt").Data, "small");
  const auto local = tmp_.Path() + "/rest";
  std::FILE* out = std::fopen(local.c_str(), "wb");
  std::fwrite(first, 1, sizeof first, out);
  std::string piece(1 << 20, '\0');
  while (const auto n = reader->Read(piece.data(), piece.size())) std::fwrite(piece.data(), 1, n, out);
  std::fclose(out);
  EXPECT_EQ(testsupport::FileSha256(local), sha);
}

/// Several readers and writers at once on one client, each whole.
TEST_F(SftpTransfer, TransfersSideBySide) {
  constexpr int kEach = 3;
  std::vector<std::string> shas;
  for (int i = 0; i < kEach; ++i) shas.push_back(randomFile("r" + std::to_string(i), 16));
  std::string payload(20u << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::vector<std::string> got(kEach);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kEach; ++i) {
    threads.emplace_back([&, i] {
      try {
        got[i] = drain(*sftp_->OpenReader(base_ + "/r" + std::to_string(i)), "got" + std::to_string(i));
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
    threads.emplace_back([&, i] {
      try {
        auto writer = sftp_->OpenWriter(base_ + "/w" + std::to_string(i));
        for (std::size_t at = 0; at < payload.size(); at += 777'777) {
          writer->Write(std::string_view(payload).substr(at, 777'777));
        }
        writer->Close();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  for (int i = 0; i < kEach; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i], shas[i]);
    const auto written = base_ + "/w" + std::to_string(i);
    EXPECT_EQ(std::filesystem::file_size(written), payload.size());
    EXPECT_EQ(sftp_->ReadFile(written).Data == payload, true);
  }
}

/// A reader or writer dropped halfway takes its requests in flight with it;
/// the client and its connection go on working.
TEST_F(SftpTransfer, DroppedHalfway) {
  randomFile("big.bin", 32);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    {
      auto reader = sftp_->OpenReader(base_ + "/big.bin");
      std::string piece(3 << 20, '\0');
      EXPECT_GT(reader->Read(piece.data(), piece.size()), 0u);
    }
    {
      auto writer = sftp_->OpenWriter(base_ + "/partial.bin");
      writer->Write(std::string(5 << 20, 'x'));
    }
    EXPECT_EQ(sftp_->ReadDir(base_).size(), 2u);
    sftp_->WriteFile(base_ + "/after.txt", "after");
    EXPECT_EQ(sftp_->ReadFile(base_ + "/after.txt").Data, "after");
    sftp_->Remove(base_ + "/after.txt");
    // Both dropped files were closed before the requests above ran.
    EXPECT_EQ(testsupport::OpenCount(base_ + "/big.bin"), 0);
    EXPECT_EQ(testsupport::OpenCount(base_ + "/partial.bin"), 0);
  }
  EXPECT_FALSE(cli_->IsBroken());
}

/// A read range and an empty file.
TEST_F(SftpTransfer, RangesAndEmptyFiles) {
  randomFile("f.bin", 3);
  const auto whole = sftp_->ReadFile(base_ + "/f.bin").Data;
  ASSERT_EQ(whole.size(), 3u << 20);
  auto reader = sftp_->OpenReader(base_ + "/f.bin", 100'000, 2'000'000);
  std::string got;
  std::string piece(65536, '\0');
  while (const auto n = reader->Read(piece.data(), piece.size())) got.append(piece.data(), n);
  EXPECT_TRUE(got == whole.substr(100'000, 2'000'000));
  sftp_->WriteFile(base_ + "/empty", "");
  EXPECT_EQ(std::filesystem::file_size(base_ + "/empty"), 0u);
  auto empty = sftp_->OpenReader(base_ + "/empty");
  EXPECT_EQ(empty->Read(piece.data(), piece.size()), 0u);
}

/// A client whose connection is closed fails a waiting reader and writer
/// instead of leaving them waiting.
TEST_F(SftpTransfer, ClosedConnectionFailsTransfers) {
  randomFile("big.bin", 32);
  auto reader = sftp_->OpenReader(base_ + "/big.bin");
  auto writer = sftp_->OpenWriter(base_ + "/out.bin");
  char c;
  ASSERT_EQ(reader->Read(&c, 1), 1u);
  cli_->Close();
  EXPECT_THROW(
      {
        std::string piece(1 << 20, '\0');
        while (reader->Read(piece.data(), piece.size())) {
        }
      },
      machine::SshError);
  EXPECT_THROW(
      {
        writer->Write(std::string(8 << 20, 'y'));
        writer->Close();
      },
      machine::SshError);
}

/// What an open tells: the file's attributes as a stat tells them, the
/// flags and mode asked for, and the server's refusals with their status.
TEST_F(SftpTransfer, OpeningTellsTheFileOrTheRefusal) {
  randomFile("f.bin", 1);
  testsupport::ShellOutput("chmod 0640 " + base_ + "/f.bin && mkdir " + base_ + "/dir && chown " + env_.User + ": " +
                           base_ + "/dir && echo secret > " + base_ + "/closed && chmod 0600 " + base_ + "/closed");
  {
    auto reader = sftp_->OpenReader(base_ + "/f.bin");
    const auto stat = sftp_->Stat(base_ + "/f.bin");
    const auto& info = reader->Info();
    EXPECT_EQ(info.Name, "f.bin");
    EXPECT_EQ(info.Type, machine::FileType::File);
    EXPECT_EQ(info.Size, 1u << 20);
    EXPECT_EQ(info.Mode, stat.Mode);
    EXPECT_EQ(info.Mode & 07777, 0640u);
    EXPECT_EQ(info.MTime, stat.MTime);
    EXPECT_EQ(info.Uid, stat.Uid);
    EXPECT_EQ(info.Gid, stat.Gid);
  }
  {
    auto writer = sftp_->CreateWriter(base_ + "/new.bin", 0604);
    EXPECT_EQ(writer->Info().Size, 0u);
    writer->Write("new");
    writer->Close();
    EXPECT_EQ(std::filesystem::status(base_ + "/new.bin").permissions(), std::filesystem::perms(0604));
  }
  {
    auto writer = sftp_->OpenWriter(base_ + "/f.bin");  // emptied, not created
    EXPECT_EQ(writer->Info().Size, 0u);
    EXPECT_EQ(writer->Info().Mode & 07777, 0640u);
    writer->Write("short");
    writer->Close();
    EXPECT_EQ(sftp_->ReadFile(base_ + "/f.bin").Data, "short");
  }

  using Op = machine::SftpError::Op;
  struct Case {
    const char* name;
    std::function<void()> open;
    Op op;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"a missing file", [&] { sftp_->OpenReader(base_ + "/missing"); }, Op::Open, SSH_FX_NO_SUCH_FILE, "No such file"},
      {"another account's file", [&] { sftp_->OpenReader(base_ + "/closed"); }, Op::Open, SSH_FX_PERMISSION_DENIED,
       "Permission denied"},
      {"a file created that exists", [&] { sftp_->CreateWriter(base_ + "/new.bin", 0644); }, Op::Open, SSH_FX_FAILURE,
       "Failure"},
      {"a directory read", [&] { sftp_->OpenReader(base_ + "/dir"); }, Op::IsDirectory, 0, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.open();
      ADD_FAILURE() << "opened";
    } catch (const machine::SftpError& e) {
      EXPECT_EQ(e.Operation(), c.op);
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(sftp_->ReadFile(base_ + "/new.bin").Data, "new");
  // The directory opened for reading was closed again.
  EXPECT_EQ(testsupport::OpenCount(base_ + "/dir"), 0);
}

/// A read or a write the server fails halfway raises its status; the client
/// goes on working.
TEST_F(SftpTransfer, TheServerFailsATransferHalfway) {
  using Op = machine::SftpError::Op;
  // Writing to /dev/full fails once the bytes reach the device.
  try {
    auto writer = sftp_->OpenWriter("/dev/full");
    writer->Write(std::string(1u << 20, 'x'));
    writer->Close();
    ADD_FAILURE() << "written";
  } catch (const machine::SftpError& e) {
    EXPECT_EQ(e.Operation(), Op::Write);
    EXPECT_EQ(e.Code(), SSH_FX_FAILURE);
  }
  // Without a security module that keeps it, a process's previous security
  // context opens but cannot be read (EINVAL, which the server tells as a
  // bad message); where this host's reading works, that half is skipped.
  constexpr const char* kUnreadable = "/proc/self/attr/prev";
  const bool unreadable = [&] {
    std::FILE* f = std::fopen(kUnreadable, "rb");
    if (!f) return false;
    char c;
    const bool failed = std::fread(&c, 1, 1, f) == 0 && std::ferror(f);
    std::fclose(f);
    return failed;
  }();
  if (unreadable) {
    try {
      auto reader = sftp_->OpenReader(kUnreadable);
      char c;
      reader->Read(&c, 1);
      ADD_FAILURE() << "read";
    } catch (const machine::SftpError& e) {
      EXPECT_EQ(e.Operation(), Op::Read);
      EXPECT_EQ(e.Code(), SSH_FX_BAD_MESSAGE);
    }
  }
  sftp_->WriteFile(base_ + "/after.txt", "after");
  EXPECT_EQ(sftp_->ReadFile(base_ + "/after.txt").Data, "after");
  EXPECT_FALSE(cli_->IsBroken());
  if (!unreadable) GTEST_SKIP() << kUnreadable << " reads on this host: the failed read was not tried";
}

/// A file cut shorter while it is read: the read ends at the new end, where
/// the server's answer comes short, with the bytes up to there.
TEST_F(SftpTransfer, AFileCutShortWhileRead) {
  randomFile("f.bin", 8);
  const auto whole = sftp_->ReadFile(base_ + "/f.bin").Data;
  auto reader = sftp_->OpenReader(base_ + "/f.bin");
  std::string got;
  std::string piece(65536, '\0');
  while (got.size() < (1u << 20)) {
    const auto n = reader->Read(piece.data(), std::min(piece.size(), (1u << 20) - got.size()));
    ASSERT_GT(n, 0u);
    got.append(piece.data(), n);
  }
  // The reads run at most SftpReader::ReadAhead past what was taken, so
  // none has reached the new end yet; it is not a multiple of the request
  // size.
  constexpr std::size_t kCut = (5u << 20) + 1000;
  static_assert(kCut > (1u << 20) + machine::SftpReader::ReadAhead + machine::SftpCli::MaxPacket);
  std::filesystem::resize_file(base_ + "/f.bin", kCut);
  while (const auto n = reader->Read(piece.data(), piece.size())) got.append(piece.data(), n);
  EXPECT_EQ(got.size(), kCut);
  EXPECT_TRUE(got == whole.substr(0, kCut));
}

/// A rename over an existing file, listings and stats, all while a reader
/// and a writer are under way on the same client.
TEST_F(SftpTransfer, ReplaceListAndStatBetweenTransferSteps) {
  const auto sha = randomFile("big.bin", 16);
  std::string payload(12u << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 11);
  auto reader = sftp_->OpenReader(base_ + "/big.bin");
  auto writer = sftp_->OpenWriter(base_ + "/out.bin");
  const auto local = tmp_.Path() + "/big.copy";
  std::FILE* out = std::fopen(local.c_str(), "wb");
  std::string piece(300'000, '\0');
  constexpr std::size_t kStep = 500'000;
  for (std::size_t at = 0, round = 0; at < payload.size(); at += kStep, ++round) {
    SCOPED_TRACE(round);
    writer->Write(std::string_view(payload).substr(at, kStep));
    if (const auto n = reader->Read(piece.data(), piece.size())) std::fwrite(piece.data(), 1, n, out);
    const auto from = base_ + "/next" + std::to_string(round);
    sftp_->WriteFile(from, "round " + std::to_string(round));
    sftp_->Replace(from, base_ + "/current");
    EXPECT_EQ(sftp_->Stat(base_ + "/current").Size, ("round " + std::to_string(round)).size());
    EXPECT_EQ(sftp_->ReadDir(base_).size(), 3u);  // big.bin, out.bin, current
    EXPECT_EQ(sftp_->ReadFile(base_ + "/current").Data, "round " + std::to_string(round));
  }
  writer->Close();
  while (const auto n = reader->Read(piece.data(), piece.size())) std::fwrite(piece.data(), 1, n, out);
  std::fclose(out);
  EXPECT_EQ(testsupport::FileSha256(local), sha);
  EXPECT_TRUE(sftp_->ReadFile(base_ + "/out.bin").Data == payload);
}

}  // namespace
