/*
 * Runs one server-side WebSocket connection on a Beast stream, from the handshake to the closed
 * socket. AcceptWebSocket creates the session and hands it out once the handshake succeeds; Start
 * then begins a loop that keeps one read pending, while sent messages pass through a queue with
 * one write in flight. Public operations that touch the connection's state post to the stream's
 * executor, which must run handlers one at a time, since the plain fields have no lock; the
 * atomics are those used from other threads. End reports the outcome once, and CloseSocket drops
 * the TCP connection, which makes a pending read fail and so reach End. Pending handlers hold a
 * shared pointer that keeps the session alive.
 */
#include "base/httpx/ws_session.hpp"

#include "base/httpx/log.hpp"
#include "base/httpx/ws_token_protocol.hpp"

#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace httpx::detail {

namespace {

// Largest WebSocket message read.
constexpr std::size_t kWsMessageLimit = 16u << 20;

// WebSocket sessions alive, from the start of the handshake to the release of
// the session (its handlers' holds included).
std::atomic<std::size_t> liveSessions{0};

class WsSession : public WsConn, public Conn, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream stream, Listener& listener)
      : ws_(std::move(stream)), listener_(listener), closeDeadline_(ws_.get_executor()), beat_(ws_.get_executor()),
        probe_(ws_.get_executor()) {
    liveSessions.fetch_add(1, std::memory_order_relaxed);
  }
  ~WsSession() override { liveSessions.fetch_sub(1, std::memory_order_relaxed); }
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  /// Performs the handshake of req on the strand; done gets the outcome.
  void Accept(http::request<http::empty_body> req, const WsSettings& settings,
              std::function<void(beast::error_code)> done) {
    // Made here because weak_from_this is still empty in the constructor. The pointer is weak
    // since the session owns the slot, and a strong one could keep both alive.
    slot_.emplace(listener_, weak_from_this());
    websocket::stream_base::timeout t{};
    // Beast's own timers stay off: beat_ and probe_ watch for silence, and closeDeadline_ bounds
    // the closing handshake, which this setting would otherwise cover too.
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(kWsMessageLimit);
    // A peer that sends its close frame and drops the connection at once (a
    // closing tab) makes the read fail writing the answering frame: the close
    // frame it sent still tells how it ended.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // Control frames are handled inside a pending read, so a pong is noticed only while one is
      // in flight. Data messages are counted in OnRead.
      lastHeard_ = std::chrono::steady_clock::now();
      if (kind == websocket::frame_type::close) peerClosed_ = true;
    });
    // The default of 10 MiB is cut to 1 MiB here, and a setting of 0 is raised to 8, the smallest
    // size Beast takes.
    ws_.write_buffer_bytes(std::clamp<std::size_t>(settings.WriteBufferSize, 8, 1u << 20));
    // A browser that offered its token as a subprotocol expects the marker
    // protocol named in the answer (it drops the connection otherwise).
    if (OffersTokenProtocol(req[http::field::sec_websocket_protocol]))
      ws_.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, kTokenProtocol); }));
    // The parameter ends with this call, while the accept goes on; the member lives as long as the
    // session, which the handler holds.
    req_ = std::move(req);
    ws_.async_accept(req_, [self = shared_from_this(), done = std::move(done)](beast::error_code ec) {
      if (!ec) {
        // Set before done runs, so that messages sent from there are not dropped as if the
        // connection were closed.
        self->open_ = true;
        self->lastHeard_ = std::chrono::steady_clock::now();
        self->ScheduleBeat();
      }
      done(ec);
    });
  }

  void Start(std::function<void(std::string)> onText, std::function<void(const WsEnd&)> onEnd) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), onText = std::move(onText), onEnd = std::move(onEnd)]() mutable {
      self->onText_ = std::move(onText);
      self->onEnd_ = std::move(onEnd);
      // A socket closed before Start has cleared open_ without calling End, as no read was pending
      // to fail. The end is reported here, so the owner still hears of it.
      if (!self->open_) return self->End(WsEnd{false, 1006, "connection closed"});
      self->DoRead();
    });
  }

  void SendText(std::string message) override { Send(std::move(message), false); }
  void SendBinary(std::string message) override { Send(std::move(message), true); }

  // A message counts from the moment its posted handler queues it until its write completes, so
  // one just passed to SendText may not show yet.
  std::size_t Queued() const override { return queued_.load(); }

  void HoldReading(bool held) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), held] {
      self->held_ = held;
      // Reading restarts only if OnRead had stopped for the hold. When the hold ends before the
      // pending read completes, that read is still in flight, and a second one beside it is not
      // allowed.
      if (!held && self->readPaused_) {
        self->readPaused_ = false;
        if (self->reading()) self->DoRead();
      }
    });
  }

  void OnDrained(std::function<void()> fn) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), fn = std::move(fn)]() mutable { self->onDrained_ = std::move(fn); });
  }

  void Post(std::function<void()> fn) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), fn = std::move(fn)] { self->Call(fn); });
  }

  void RunAfter(std::chrono::milliseconds delay, std::function<void()> fn) override {
    auto timer = std::make_shared<asio::steady_timer>(ws_.get_executor(), delay);
    // The handler owns the timer, which would otherwise be cancelled on return. Closing the
    // connection does not cancel it, so the session stays in memory until the delay has passed.
    timer->async_wait([self = shared_from_this(), timer, fn = std::move(fn)](beast::error_code ec) {
      if (!ec && self->open_) self->Call(fn);
    });
  }

  void CloseHard() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      self->hardClose_ = true;
      // With a write in flight the socket stays open, and OnWrite closes it once the queue is
      // empty. closing_ already keeps new messages out.
      if (!self->writing_) self->CloseSocket();
    });
  }

  void Close(std::uint16_t code, std::string reason) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
      if (!self->open_ || self->closeFrame_) return;
      self->closing_ = true;
      self->closeFrame_ = true;
      self->closeReason_.code = code;
      // A control frame carries at most 125 bytes and the status takes two, which leaves 123 for
      // the reason.
      self->closeReason_.reason = reason.substr(0, 123);
      // Otherwise OnWrite sends the close frame after the messages already queued.
      if (!self->writing_) self->DoClose();
    });
  }

  bool IsOpen() const override { return open_.load(); }

  void Probe(std::chrono::milliseconds within) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), within] {
      if (!self->open_ || self->ended_ || self->closing_ || self->probing_) return;
      self->probing_ = true;
      const auto asked = std::chrono::steady_clock::now();
      // Only one ping may be in flight. If the heartbeat's is still being written, it serves as
      // the question, since any frame heard from now on counts as the answer.
      if (!self->pinging_) {
        self->pinging_ = true;
        self->ws_.async_ping({}, [self](beast::error_code) { self->pinging_ = false; });
      }
      self->probe_.expires_after(within);
      self->probe_.async_wait([self, asked, within](beast::error_code ec) {
        self->probing_ = false;
        if (ec || !self->open_ || self->ended_) return;
        // Not reading (held): its silence is not the peer's.
        if (!self->readInFlight_ || self->lastHeard_ >= asked) return;
        self->End(WsEnd{false, 1006, "no answer to a ping within " + std::to_string(within.count()) + " ms",
                        self->closeFrame_});
        self->CloseSocket();
      });
    });
  }

  // A peer that does not answer the close frame is cut off within half the
  // grace period, so that the stop need not wait for it.
  void Shutdown() override {
    const auto& o = listener_.opts();
    // With the defaults (30 s read timeout, 10 s grace) the wait is 5 s. A grace of 1 s halves to
    // 0 in whole seconds, so the floor of 1 s applies. The value is stored before Close posts, so
    // DoClose sees it.
    closeWait_ = std::min<std::chrono::steady_clock::duration>(
        o.ReadTimeout, std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1), o.ShutdownGrace / 2));
    Close(websocket::close_code::going_away, "server shutting down");
  }

 private:
  // An exception that got past here would leave the handler and unwind the I/O thread's run loop.
  void Call(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      LogError(std::string("websocket callback failed: ") + e.what());
    } catch (...) {
      LogError("websocket callback failed");
    }
  }

  void Send(std::string message, bool binary) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), m = std::move(message), binary]() mutable {
      // Messages that come after the close has begun are dropped without notice to the sender.
      if (!self->open_ || self->closing_) return;
      self->queued_ += m.size();
      self->queue_.push_back(Outgoing{std::move(m), binary});
      if (!self->writing_) self->DoWrite();
    });
  }

  void DoRead() {
    readInFlight_ = true;
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  // The heartbeat: pings, and the end of a peer that has gone silent.
  void ScheduleBeat() {
    const auto& o = listener_.opts();
    // Without pings the idle timeout itself sets the pace; with both at 0 there is no heartbeat.
    const auto every = o.WsPingInterval.count() > 0 ? o.WsPingInterval : o.WsIdleTimeout;
    if (every.count() <= 0) return;
    beat_.expires_after(every);
    beat_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Beat();
    });
  }

  void Beat() {
    if (!open_ || ended_) return;
    const auto& o = listener_.opts();
    const auto now = std::chrono::steady_clock::now();
    if (!readInFlight_) lastHeard_ = now;  // not reading (held, not started): its silence is not the peer's
    // Silence is checked once per beat, so the end can come up to one interval late. At a 30 s
    // ping and a 90 s limit, a peer last heard at 1 s passes the beat at 90 s (89 s silent) and is
    // ended at 120 s.
    if (o.WsIdleTimeout.count() > 0 && now - lastHeard_ >= o.WsIdleTimeout) {
      End(WsEnd{false, 1006, "no answer for " + std::to_string(o.WsIdleTimeout.count()) + " s", closeFrame_});
      // Closing the socket fails the read in flight; the End call that follows from OnRead is
      // ignored because ended_ is set.
      return CloseSocket();
    }
    if (o.WsPingInterval.count() > 0 && !closing_ && !pinging_) {
      pinging_ = true;
      ws_.async_ping({}, [self = shared_from_this()](beast::error_code) { self->pinging_ = false; });
    }
    ScheduleBeat();
  }

  void OnRead(beast::error_code ec) {
    readInFlight_ = false;
    if (!ec) lastHeard_ = std::chrono::steady_clock::now();
    if (ec) {
      // peerClosed_ covers a read that failed with another error after the close frame had
      // arrived; the stream still holds the reason.
      if (ec == websocket::error::closed || peerClosed_) {
        const auto& r = ws_.reason();
        const std::uint16_t code = r.code == websocket::close_code::none ? 1005 : static_cast<std::uint16_t>(r.code);
        End(WsEnd{true, code, std::string(r.reason.c_str()), closeFrame_});
      } else {
        End(WsEnd{false, 1006, ec.message(), closeFrame_});
      }
      return CloseSocket();
    }
    std::string msg = beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    // Gives the memory back, so that an idle connection does not keep a buffer the size of its
    // largest message.
    rbuf_.shrink_to_fit();
    if (onText_) {
      try {
        // The callback cannot clear onText_ under itself: Close, CloseHard and the others post, so
        // their work runs after this handler.
        onText_(std::move(msg));
      } catch (const std::exception& e) {
        LogError(std::string("websocket message handler failed: ") + e.what());
      } catch (...) {
        LogError("websocket message handler failed");
      }
    }
    if (held_) {
      readPaused_ = true;
      return;
    }
    // If the socket was closed in the meantime, this read fails at once, and its OnRead reports
    // the end.
    DoRead();
  }

  void DoWrite() {
    writing_ = true;
    ws_.text(!queue_.front().Binary);
    // The write refers to the string inside the queue, so the front element stays until OnWrite.
    // Appending to a deque leaves references to its elements valid.
    ws_.async_write(asio::buffer(queue_.front().Data), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnWrite(ec);
    });
  }

  void OnWrite(beast::error_code ec) {
    writing_ = false;
    queued_ -= queue_.front().Data.size();
    queue_.pop_front();
    if (ec) {
      // After a failed write the remaining messages cannot be sent. Closing the socket ends the
      // pending read, which reports the end to the owner.
      queue_.clear();
      queued_ = 0;
      return CloseSocket();
    }
    if (!queue_.empty()) return DoWrite();
    if (onDrained_) Call(onDrained_);
    // Reached only with an empty queue, so both ways of closing let queued messages out first; the
    // hard close wins when both were asked for.
    if (hardClose_) return CloseSocket();
    if (closeFrame_) DoClose();
  }

  void DoClose() {
    // Marks the close frame as a write in flight, so that a CloseHard arriving now does not cut it
    // off.
    writing_ = true;
    if (readPaused_) {  // the peer's answering close frame must be read
      held_ = readPaused_ = false;
      DoRead();
    }
    // The read loop ends with the peer's answering close frame; a peer that
    // never answers is cut off after the read timeout. (The stream's own
    // expiry would not reach the read already in flight.)
    closeDeadline_.expires_after(closeWait_);
    closeDeadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->CloseSocket();
    });
    ws_.async_close(closeReason_, [self = shared_from_this()](beast::error_code) {
      self->writing_ = false;
      // With a read loop running, OnRead closes the socket. Before Start or after End there is
      // none, so it is done here.
      if (!self->reading()) self->CloseSocket();
    });
  }

  // True from Start until End, which clears onText_; a held connection still counts as reading.
  bool reading() const { return onText_ != nullptr && !ended_; }

  // May be called repeatedly: errors from a socket already shut are ignored. The cancelled timers'
  // handlers run with an error and do nothing further.
  void CloseSocket() {
    open_ = false;
    closeDeadline_.cancel();
    beat_.cancel();
    probe_.cancel();
    if (readPaused_) {  // no read to end with the socket
      readPaused_ = false;
      End(WsEnd{false, 1006, "connection closed"});
    }
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  void End(const WsEnd& end) {
    // The first cause reported wins; later calls, such as the one from the read that fails
    // afterwards, change nothing.
    if (ended_) return;
    ended_ = true;
    open_ = false;
    auto onEnd = std::move(onEnd_);
    // The callbacks may own this connection: let them go.
    onText_ = nullptr;
    onDrained_ = nullptr;
    if (onEnd) {
      try {
        onEnd(end);
      } catch (...) {
        LogError("websocket end handler failed");
      }
    }
  }

  // Members are initialised in the order declared, so ws_ and listener_ must stay ahead of the
  // timers and closeWait_, which use them.
  websocket::stream<beast::tcp_stream> ws_;
  Listener& listener_;
  asio::steady_timer closeDeadline_;
  asio::steady_timer beat_;
  asio::steady_timer probe_;
  bool probing_ = false;
  // Atomic because Shutdown writes it on the calling thread while DoClose reads it on the
  // executor.
  std::atomic<std::chrono::steady_clock::duration> closeWait_{listener_.opts().ReadTimeout};
  std::chrono::steady_clock::time_point lastHeard_;  // the last frame of the peer
  bool readInFlight_ = false;
  bool pinging_ = false;
  std::optional<ConnSlot> slot_;
  http::request<http::empty_body> req_;
  beast::flat_buffer rbuf_;
  struct Outgoing {
    std::string Data;
    bool Binary = false;
  };
  std::deque<Outgoing> queue_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> open_{false};
  bool writing_ = false;
  // closing_ bars new messages for either kind of close; closeFrame_ marks that a close frame is
  // due or sent, and hardClose_ that none is needed.
  bool closing_ = false;
  bool hardClose_ = false;
  bool closeFrame_ = false;
  bool ended_ = false;
  bool peerClosed_ = false;  // the peer's close frame came
  bool held_ = false;        // HoldReading: no further read is started
  bool readPaused_ = false;  // a read is due once the hold ends
  websocket::close_reason closeReason_;
  std::function<void(std::string)> onText_;
  std::function<void(const WsEnd&)> onEnd_;
  std::function<void()> onDrained_;
};

}  // namespace

// Relaxed order is enough, as the count guards no other data; it is a snapshot that may be
// outdated on return.
std::size_t OpenWebSockets() { return liveSessions.load(std::memory_order_relaxed); }

void AcceptWebSocket(beast::tcp_stream stream, Listener& listener, http::request<http::empty_body> req,
                     const WsSettings& settings, std::function<void(std::shared_ptr<WsConn>)> done) {
  auto ws = std::make_shared<WsSession>(std::move(stream), listener);
  // The handler's copy of ws keeps the session alive through the handshake. On failure done gets
  // null and the session goes with its last handler.
  ws->Accept(std::move(req), settings, [ws, done = std::move(done)](beast::error_code ec) { done(ec ? nullptr : ws); });
}

}  // namespace httpx::detail
