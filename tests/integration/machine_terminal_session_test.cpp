// The terminal relay against the shared private sshd, with the WebSocket side
// played in process: an executor of its own, a send queue whose reader the
// test can stop, and every message kept with the time it was sent.
#include "server/devops/infrastructure/machine/cli_cache.hpp"
#include "server/devops/infrastructure/machine/ws_shell_session.hpp"
#include "base/httpx/streams.hpp"
#include "tests/support/seq_lines.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/sshd_env.hpp"
#include "tests/support/wait_for.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
namespace asio = boost::asio;
using machine::LogicSshWsSession;

namespace {

struct Sent {
  std::string Text;
  std::chrono::steady_clock::time_point At;
  bool Binary = false;
};

/// A WebSocket as the relay sees it. The "socket" takes queued messages at
/// once unless the test holds it (a browser that does not read).
class LoopbackWs final : public httpx::WsConn, public std::enable_shared_from_this<LoopbackWs> {
 public:
  LoopbackWs() : strand_(asio::make_strand(io_)), work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~LoopbackWs() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  void Start(std::function<void(std::string)> onText, std::function<void(const httpx::WsEnd&)> onEnd) override {
    Post([this, onText = std::move(onText), onEnd = std::move(onEnd)] {
      onText_ = onText;
      onEnd_ = onEnd;
    });
  }
  void SendText(std::string message) override { send(std::move(message), false); }
  void SendBinary(std::string message) override { send(std::move(message), true); }
  void send(std::string message, bool binary) {
    std::lock_guard lock(mu_);
    queued_ += message.size();
    maxQueued_ = std::max(maxQueued_, queued_);
    queue_.push_back(Sent{std::move(message), std::chrono::steady_clock::now(), binary});
    if (!held_) deliverLocked();
  }
  std::size_t Queued() const override {
    std::lock_guard lock(mu_);
    return queued_;
  }
  void OnDrained(std::function<void()> fn) override { onDrained_ = std::move(fn); }
  void Post(std::function<void()> fn) override { asio::post(strand_, std::move(fn)); }
  void RunAfter(std::chrono::milliseconds delay, std::function<void()> fn) override {
    auto timer = std::make_shared<asio::steady_timer>(strand_, delay);
    timer->async_wait([timer, fn = std::move(fn)](boost::system::error_code ec) {
      if (!ec) fn();
    });
  }
  void HoldReading(bool held) override {
    std::lock_guard lock(mu_);
    readHeld_ = held;
    readCv_.notify_all();
  }
  void CloseHard() override {}
  void Close(std::uint16_t, std::string) override {}
  void Probe(std::chrono::milliseconds) override {}
  bool IsOpen() const override { return true; }

  // The test's side.

  /// A browser message, as if it had arrived.
  void Receive(std::string text) {
    Post([this, text = std::move(text)] { onText_(text); });
  }
  /// A browser message once the relay reads again (it holds reading while
  /// its input waits), handed over as a socket would: the next one only
  /// after the relay took this one. False when not read within the time.
  bool ReceiveWhenRead(std::string text, std::chrono::milliseconds limit) {
    {
      std::unique_lock lock(mu_);
      if (!readCv_.wait_for(lock, limit, [&] { return !readHeld_; })) return false;
    }
    std::promise<void> taken;
    Post([this, &text, &taken] {
      onText_(text);
      taken.set_value();
    });
    taken.get_future().wait();
    return true;
  }
  /// The browser goes away with the close status.
  void End(std::uint16_t code) {
    Post([this, code] { onEnd_(httpx::WsEnd{true, code, ""}); });
  }
  /// Stops and restarts taking queued messages off the "socket".
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    if (!held_) deliverLocked();
  }
  /// Takes the messages received so far.
  std::vector<Sent> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(received_, {});
  }
  std::size_t MaxQueued() const {
    std::lock_guard lock(mu_);
    return maxQueued_;
  }
  /// Messages queued and not yet taken (held).
  std::size_t QueuedMessages() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  void deliverLocked() {
    if (queue_.empty()) return;
    while (!queue_.empty()) {
      received_.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    queued_ = 0;
    Post([this] {
      if (onDrained_) onDrained_();
    });
  }

  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::function<void(std::string)> onText_;
  std::function<void(const httpx::WsEnd&)> onEnd_;
  std::function<void()> onDrained_;
  mutable std::mutex mu_;
  std::deque<Sent> queue_;
  std::vector<Sent> received_;
  std::size_t queued_ = 0, maxQueued_ = 0;
  bool held_ = false;
  bool readHeld_ = false;
  std::condition_variable readCv_;
  std::thread thread_;
};

class TerminalSession : public ::testing::Test {
 protected:
  TerminalSession() : sshd_(testsupport::SshdFromEnv()), dir_("kv-terminal") {
    machine::InitCliCache(dir_.Path() + "/known_hosts");
    cli_ = machine::GetCli(5, [this](std::uint64_t) { return sshd_.Conn(5, "terminal"); });
  }
  // Every test ends its browser side; closing the Cli ends the shell's side.
  // Then the relay lets go of the WebSocket, so that the last owner of the
  // WebSocket is this fixture, never the WebSocket's own thread.
  ~TerminalSession() override {
    cli_->Close();
    EXPECT_TRUE(testsupport::WaitFor([&] { return ws_.use_count() == 1; }, 10s)) << "the relay did not end";
    machine::InitCliCache(dir_.Path() + "/known_hosts");
  }

  std::shared_ptr<LogicSshWsSession> open(int cols = 80, int rows = 40) {
    auto s = LogicSshWsSession::NewLogicSshWsSession(cols, rows, cli_, ws_);
    s->Start();
    return s;
  }
  void cmd(const std::string& text) {
    boost::json::object o{{"type", "cmd"}, {"msg", text}};
    ws_->Receive(boost::json::serialize(o));
  }
  /// Waits until the output received holds piece; returns all of it.
  std::string waitOutput(const std::string& piece, std::chrono::milliseconds limit = 10s) {
    bool found = testsupport::WaitFor(
        [&] {
          for (auto& m : ws_->Take()) {
            all_.push_back(m);
            text_ += m.Text;
          }
          return text_.find(piece) != std::string::npos;
        },
        limit);
    EXPECT_TRUE(found) << "no " << piece << " in " << text_;
    return text_;
  }

  void pacingWhileBusy(std::chrono::milliseconds tick, bool oneMessageWhileHeld) {
    const std::string done = sshd_.Home() + "/pacing-done";
    std::filesystem::remove(done);
    machine::SetTerminalTick(tick);
    const auto s = open();
    machine::SetTerminalTick(LogicSshWsSession::kDefaultTick);
    cmd("stty -echo; echo ready-$((1+1))\r");
    waitOutput("ready-2");
    ws_->Hold(true);
    cmd("for i in 1 2 3 4 5 6 7 8; do echo pace-$i; sleep 0.1; done; touch ~/pacing-done; echo pace-$((4+5))\r");
    ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(done); }, 30s));
    ASSERT_TRUE(testsupport::WaitFor([&] { return ws_->QueuedMessages() >= 1; }, 10s));
    // Several ticks' time for the relay to queue more, had it wanted to.
    std::this_thread::sleep_for(5 * LogicSshWsSession::kDefaultTick);
    if (oneMessageWhileHeld) {
      EXPECT_EQ(ws_->QueuedMessages(), 1u);
    } else {
      EXPECT_GE(ws_->QueuedMessages(), 2u);
    }
    ws_->Hold(false);
    const auto text = waitOutput("pace-9");
    std::size_t at = 0;
    for (int i = 1; i <= 9; ++i) {
      at = text.find("pace-" + std::to_string(i), at);
      ASSERT_NE(at, std::string::npos) << "pace-" << i << " in " << text;
    }
    ws_->End(1001);
  }

  testsupport::SshdEnv sshd_;
  testsupport::TempDir dir_;
  std::shared_ptr<machine::Cli> cli_;
  std::shared_ptr<LoopbackWs> ws_ = std::make_shared<LoopbackWs>();
  std::vector<Sent> all_;
  std::string text_;
};

/// The shell gets cmd input unchanged and its output comes back in text
/// messages at least one tick apart; the default size is 80 x 40.
TEST_F(TerminalSession, OutputComesInTicks) {
  const auto s = open();
  cmd("stty size; for i in 1 2 3 4 5; do echo tick-$i; sleep 0.03; done; echo mark-$((6*7))\r");
  const auto text = waitOutput("mark-42");
  EXPECT_NE(text.find("40 80"), std::string::npos) << text;
  EXPECT_NE(text.find("tick-5"), std::string::npos) << text;
  ASSERT_GE(all_.size(), 2u);
  for (std::size_t i = 1; i < all_.size(); ++i) {
    EXPECT_GE(all_[i].At - all_[i - 1].At, LogicSshWsSession::kDefaultTick) << "message " << i;
  }
  ws_->End(1001);
}

/// Output coming while the socket is still writing: with a tick, the relay
/// queues one message per tick; without one, nothing more until the socket
/// took the message, then all that came meanwhile in one message; nothing is
/// lost either way.
TEST_F(TerminalSession, NoTickWaitsForTheSocket) { pacingWhileBusy(0ms, true); }
TEST_F(TerminalSession, TickQueuesWhileTheSocketIsBusy) { pacingWhileBusy(LogicSshWsSession::kDefaultTick, false); }

/// A resize with both sizes above 0 takes effect; 0, -1 or a size that is not
/// a number change nothing.
TEST_F(TerminalSession, ResizeTakesPositiveSizesOnly) {
  const auto s = open(100, 30);
  cmd("stty size\r");
  waitOutput("30 100");
  ws_->Receive(R"({"type":"resize","cols":120,"rows":30})");
  cmd("echo a-$((1+1)); stty size\r");
  waitOutput("a-2");
  waitOutput("30 120");
  for (const auto* bad : {R"({"type":"resize","cols":0,"rows":30})", R"({"type":"resize","cols":90,"rows":-1})",
                          R"({"type":"resize","cols":"90","rows":20})"}) {
    ws_->Receive(bad);
  }
  cmd("echo b-$((1+1)); stty size; echo c-$((1+1))\r");
  const auto text = waitOutput("c-2");
  const auto after = text.substr(text.rfind("b-2"));
  EXPECT_NE(after.find("30 120"), std::string::npos) << after;
  ws_->End(1001);
}

/// While the browser does not read, the output waiting for it stays near the
/// bound however much the shell prints; once it reads again every line
/// arrives, in order.
TEST_F(TerminalSession, BackPressureLosesNothing) {
  constexpr long long kLines = 22'000'000;  // about 200 MB of output
  const auto s = open();
  ws_->Hold(true);
  cmd("stty raw -echo; seq 1 " + std::to_string(kLines) + "; echo done-$((1+1))\r");
  std::this_thread::sleep_for(3s);
  EXPECT_LE(ws_->MaxQueued(), LogicSshWsSession::kMaxWaiting + (2u << 20));
  ws_->Hold(false);

  testsupport::SeqLines lines(kLines, "done-2");
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!lines.Ended() && std::chrono::steady_clock::now() < deadline) {
    auto got = ws_->Take();
    if (got.empty()) std::this_thread::sleep_for(5ms);
    for (auto& m : got) lines.Feed(m.Text);
    EXPECT_LE(ws_->MaxQueued(), LogicSshWsSession::kMaxWaiting + (2u << 20));
  }
  EXPECT_TRUE(lines.Complete()) << lines.Problem();
  ws_->End(1001);
}

/// Input for a shell that does not read it is taken up to the bound (plus
/// what the SSH window holds) and then the browser is not read; once the
/// shell reads, every byte arrives.
TEST_F(TerminalSession, InputWaitsAtTheBound) {
  constexpr std::size_t kChunk = 1u << 20;
  constexpr std::size_t kChunks = 48;
  // The bound, the message read past it, the sshd's 2 MiB channel window and
  // the pseudo-terminal's buffer.
  constexpr std::size_t kMostTaken = LogicSshWsSession::kMaxInputWaiting + kChunk + (3u << 20);
  const std::string countFile = sshd_.Home() + "/relay-flood-count";
  std::filesystem::remove(countFile);
  const auto s = open();
  cmd("stty raw -echo; echo ready-$((1+1))\r");
  waitOutput("ready-2");
  cmd("sleep 20; head -c " + std::to_string(kChunk * kChunks) + " | wc -c > ~/relay-flood-count.tmp; "
      "mv ~/relay-flood-count.tmp ~/relay-flood-count\r");
  std::this_thread::sleep_for(300ms);
  const std::string chunk =
      boost::json::serialize(boost::json::object{{"type", "cmd"}, {"msg", std::string(kChunk, 'x')}});
  std::size_t taken = 0;
  while (taken < kChunk * kChunks && ws_->ReceiveWhenRead(chunk, 3s)) taken += kChunk;
  EXPECT_LE(taken, kMostTaken) << "taken while the shell slept";
  while (taken < kChunk * kChunks) {
    ASSERT_TRUE(ws_->ReceiveWhenRead(chunk, 30s)) << "not read again after " << taken << " bytes";
    taken += kChunk;
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(countFile); }, 60s));
  std::ifstream in(countFile);
  std::string count;
  in >> count;
  EXPECT_EQ(count, std::to_string(kChunk * kChunks));
  ws_->End(1001);
}

/// When the browser goes, the remote shell ends within a second.
TEST_F(TerminalSession, BrowserCloseEndsTheShell) {
  const auto s = open();
  cmd("echo pid-$$-$((1+1))\r");  // the typed line's echo shows $$, the output the number
  const auto text = waitOutput("-2\r\n");
  const auto at = text.rfind("pid-") + 4;
  const std::string pid = text.substr(at, text.find('-', at) - at);
  ASSERT_TRUE(std::filesystem::exists("/proc/" + pid)) << pid;
  ws_->End(1000);
  EXPECT_TRUE(testsupport::WaitFor([&] { return !std::filesystem::exists("/proc/" + pid); }, 1s));
}

}  // namespace
