#include "server/devops/application/terminal_watch.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "base/httpx/streams.hpp"
#include "base/utils/utf8.hpp"
#include "server/devops/infrastructure/machine/terminal_recording.hpp"

namespace application {

namespace {

// Output waiting for a watcher beyond which the watcher is let go (the
// watched terminal never waits for a watcher).
constexpr std::size_t kMaxWatcherQueued = 4u << 20;

// One watcher of one terminal: output goes to its socket as it comes.
class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  Watcher(std::shared_ptr<httpx::WsConn> ws, std::weak_ptr<machine::TerminalRecording> rec)
      : ws_(std::move(ws)), rec_(std::move(rec)) {}

  void Start() {
    auto self = shared_from_this();
    ws_->Start([](const std::string&) {},  // a watcher does not type
               [self](const httpx::WsEnd&) { self->stop(); });
    const auto rec = rec_.lock();
    if (!rec) return end("会话已结束");
    id_ = rec->Watch([weak = weak_from_this()](std::string_view data) {
                       if (auto w = weak.lock()) w->output(data);
                     },
                     [weak = weak_from_this()] {
                       if (auto w = weak.lock()) w->end("会话已结束");
                     });
  }

 private:
  void output(std::string_view data) {
    if (ws_->Queued() > kMaxWatcherQueued) return end("观看跟不上会话的输出, 已断开");
    if (utils::IsUtf8(data)) {
      ws_->SendText(std::string(data));
    } else {
      ws_->SendBinary(std::string(data));
    }
  }
  void end(const char* why) {
    ws_->SendText(why);
    ws_->CloseHard();
  }
  void stop() {
    if (auto rec = rec_.lock(); rec && id_ != 0) rec->Unwatch(id_);
  }

  const std::shared_ptr<httpx::WsConn> ws_;
  const std::weak_ptr<machine::TerminalRecording> rec_;
  std::uint64_t id_ = 0;
};

}  // namespace

void WatchTerminal(std::shared_ptr<httpx::WsConn> ws, std::weak_ptr<machine::TerminalRecording> rec) {
  std::make_shared<Watcher>(std::move(ws), std::move(rec))->Start();
}

}  // namespace application
