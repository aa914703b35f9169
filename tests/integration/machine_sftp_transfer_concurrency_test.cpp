// Streamed SFTP transfers on one shared SFTP client against the shared
// private sshd: their bytes arrive whole, other requests are served while a
// transfer runs, transfers run side by side, and a transfer dropped halfway
// leaves the client working.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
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

}  // namespace
