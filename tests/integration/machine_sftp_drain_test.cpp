// A request on the shared SFTP channel that fails while its own requests are
// in flight: their answers are taken off the channel before anything else
// runs, so a transfer already under way on the channel goes on whole and
// later requests work; the files the failed request opened are closed.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/devops/infrastructure/machine/dial.hpp"
#include "server/devops/infrastructure/machine/sftp_packets.hpp"
#include "tests/support/http_stream.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/sshd_env.hpp"

namespace {

using machine::detail::Activity;
namespace detail = machine::detail;

/// Opens a file with a request of its own and fails: with the open still
/// unanswered (openInFlight), or once the handle is in, right after sending
/// READ requests on it, with every answer still to come.
class FailingReads : public detail::SftpOp {
 public:
  static constexpr const char* OpenInFlight = "failed with its open in flight";
  static constexpr const char* ReadsInFlight = "failed with its reads in flight";

  FailingReads(detail::SftpState& st, std::string path, int requests, bool openInFlight)
      : raw_(st), path_(std::move(path)), requests_(requests), openInFlight_(openInFlight) {}

  Activity::Progress Step(sftp_session) override {
    if (!opening_) {
      auto packet = raw_.Begin(SSH_FXP_OPEN, path_, 8, openId_);
      detail::PutU32(packet, SSH_FXF_READ);
      detail::PutU32(packet, 0);
      raw_.Send(packet);
      opening_ = true;
      InFlight = true;
      if (openInFlight_) throw std::runtime_error(OpenInFlight);
      return Activity::Progress::Idle;
    }
    raw_.Receive([this](std::uint8_t type, std::uint32_t id, std::string_view body) {
      if (id != openId_ || type != SSH_FXP_HANDLE) throw std::runtime_error("the open failed");
      handle_ = std::string(detail::Fields(body).String());
    });
    if (handle_.empty()) return Activity::Progress::Idle;
    for (int i = 0; i < requests_; ++i) {
      std::uint32_t id = 0;
      auto packet = raw_.Begin(SSH_FXP_READ, handle_, 12, id);
      detail::PutU64(packet, static_cast<std::uint64_t>(i) * 32768);
      detail::PutU32(packet, 32768);
      raw_.Send(packet);
      reads_.push_back(id);
    }
    throw std::runtime_error(ReadsInFlight);
  }
  void Fail(std::exception_ptr err) override { failure->Fail(std::move(err)); }
  std::vector<std::uint32_t> Outstanding() const override {
    if (handle_.empty()) return {openId_};
    return reads_;
  }
  std::string Handle() const override { return handle_; }

  const std::shared_ptr<detail::Handoff<void>> failure = std::make_shared<detail::Handoff<void>>();

 private:
  detail::RawPackets raw_;
  const std::string path_;
  const int requests_;
  const bool openInFlight_;
  bool opening_ = false;
  std::uint32_t openId_ = 0;
  std::string handle_;
  std::vector<std::uint32_t> reads_;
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
  auto state = conn->Call([&c = *conn] { return detail::SftpState::Start(c); });
  machine::SftpCli sftp(conn, state);

  for (int round = 0; round < 4; ++round) {
    const bool openInFlight = round % 2 == 1;
    SCOPED_TRACE(round);
    // A transfer under way: opened, its read-ahead full, waiting for its reader.
    auto reader = sftp.OpenReader(base + "/big.bin");
    const auto local = tmp.Path() + "/big.copy";
    std::FILE* out = std::fopen(local.c_str(), "wb");
    std::string piece(1u << 20, '\0');
    std::size_t n = reader->Read(piece.data(), piece.size());
    std::fwrite(piece.data(), 1, n, out);

    auto op = std::make_unique<FailingReads>(*state, base + "/small.bin", 16, openInFlight);
    const auto failure = op->failure;
    conn->Call([&] { state->Enqueue(std::move(op)); });
    try {
      failure->Take();
      ADD_FAILURE() << "the request did not fail";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), openInFlight ? FailingReads::OpenInFlight : FailingReads::ReadsInFlight);
    }

    try {
      while ((n = reader->Read(piece.data(), piece.size())) > 0) std::fwrite(piece.data(), 1, n, out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the transfer under way failed: " << e.what();
    }
    std::fclose(out);
    EXPECT_EQ(testsupport::FileSha256(local), expected);
    EXPECT_EQ(sftp.ReadFile(base + "/small.bin").Data.size(), 600000u);
    // Every request before the read above has been answered, the closes of
    // the failed request's file among them.
    EXPECT_EQ(testsupport::OpenCount(base + "/small.bin"), 0);
  }
  std::filesystem::remove_all(base);
}

}  // namespace
