// A request on the shared SFTP channel that fails while its own requests are
// in flight: their answers are taken off the channel before anything else
// runs, so a transfer already under way on the channel goes on whole and
// later requests work.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>

#include "server/devops/infrastructure/machine/dial.hpp"
#include "server/devops/infrastructure/machine/sftp_queue.hpp"
#include "tests/support/http_stream.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/sshd_env.hpp"

namespace {

using machine::detail::Activity;

void putU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

/// Opens a file, then sends READ requests of its own on it and fails in the
/// same step, with every answer still to come. The file stays open (held by
/// the test), as an operation's file stays open until it is let go.
class FailingReads : public machine::detail::SftpOp {
 public:
  FailingReads(machine::detail::SftpState& st, std::string path, std::shared_ptr<machine::detail::FilePtr> file,
               int requests)
      : st_(st), path_(std::move(path)), file_(std::move(file)), requests_(requests) {}
  Activity::Progress Step(sftp_session sftp) override {
    if (!*file_) {
      *file_ = machine::detail::OpenFile(st_, sftp, path_, O_RDONLY, 0);
      return Activity::Progress::Busy;
    }
    const std::string handle(static_cast<const char*>(ssh_string_data((*file_)->handle)),
                             ssh_string_len((*file_)->handle));
    for (int i = 0; i < requests_; ++i) {
      const auto id = ++sftp->id_counter;
      ids_.push_back(id);
      std::string packet;
      putU32(packet, static_cast<std::uint32_t>(1 + 4 + 4 + handle.size() + 8 + 4));
      packet.push_back(static_cast<char>(SSH_FXP_READ));
      putU32(packet, id);
      putU32(packet, static_cast<std::uint32_t>(handle.size()));
      packet += handle;
      putU32(packet, 0);
      putU32(packet, static_cast<std::uint32_t>(i) * 32768);
      putU32(packet, 32768);
      if (ssh_channel_write(sftp->channel, packet.data(), static_cast<std::uint32_t>(packet.size())) !=
          static_cast<int>(packet.size())) {
        throw std::runtime_error("sending failed");
      }
    }
    InFlight = true;
    throw std::runtime_error("failed with its reads in flight");
  }
  void Fail(std::exception_ptr err) override { failure->Fail(std::move(err)); }
  std::vector<std::uint32_t> Outstanding() const override { return ids_; }

  const std::shared_ptr<machine::detail::Handoff<void>> failure = std::make_shared<machine::detail::Handoff<void>>();

 private:
  machine::detail::SftpState& st_;
  const std::string path_;
  std::shared_ptr<machine::detail::FilePtr> file_;
  int requests_;
  std::vector<std::uint32_t> ids_;
};

TEST(SftpDrain, AFailedRequestsAnswersDoNotReachTheTransferNext) {
  const auto env = testsupport::SshdFromEnv();
  testsupport::TempDir tmp("kv-sftp-drain");
  const auto base = env.Home() + "/sftp_drain";
  testsupport::ShellOutput("rm -rf " + base + " && mkdir -p " + base + " && head -c " + std::to_string(24u << 20) +
                           " /dev/urandom > " + base + "/big.bin && head -c 600000 /dev/urandom > " + base +
                           "/small.bin && chown -R " + env.User + ": " + base);
  const auto expected = testsupport::FileSha256(base + "/big.bin");
  const auto info = env.Conn();
  auto conn = machine::detail::Connection::Start(info, machine::detail::Dial(info, tmp.Path() + "/known_hosts"));
  // An SFTP client as SftpCli::Open makes it, with its state at hand to
  // queue the failing request on.
  auto state = conn->Call([&c = *conn] {
    sftp_session session = sftp_new(c.Raw());
    if (!session || sftp_init(session) != SSH_OK) throw std::runtime_error("SFTP does not start");
    auto st = std::make_shared<machine::detail::SftpState>(c, session);
    c.Add(st);
    return st;
  });
  machine::SftpCli sftp(conn, state);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // A transfer under way: opened, its read-ahead full, waiting for its reader.
    auto reader = sftp.OpenReader(base + "/big.bin");
    const auto local = tmp.Path() + "/big.copy";
    std::FILE* out = std::fopen(local.c_str(), "wb");
    std::string piece(1u << 20, '\0');
    std::size_t n = reader->Read(piece.data(), piece.size());
    std::fwrite(piece.data(), 1, n, out);

    auto file = std::make_shared<machine::detail::FilePtr>();
    auto op = std::make_unique<FailingReads>(*state, base + "/small.bin", file, 16);
    const auto failure = op->failure;
    conn->Call([&] { state->Enqueue(std::move(op)); });
    EXPECT_THROW(failure->Take(), std::runtime_error);

    try {
      while ((n = reader->Read(piece.data(), piece.size())) > 0) std::fwrite(piece.data(), 1, n, out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the transfer under way failed: " << e.what();
    }
    std::fclose(out);
    EXPECT_EQ(testsupport::FileSha256(local), expected);
    conn->Call([&] { file->reset(); });
    EXPECT_EQ(sftp.ReadFile(base + "/small.bin").Data.size(), 600000u);
  }
  std::filesystem::remove_all(base);
}

}  // namespace
