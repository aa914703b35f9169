// The HTTP/1.1 and WebSocket listener.
//
// Threads. A few I/O threads run every socket operation; each connection's
// operations run on its own strand, with at most one read or one write in
// flight at a time. Nothing on an I/O thread blocks. Business functions (which
// wait on MySQL or on remote machines) and the pieces of streamed answers run
// on the work pool (work_pool.hpp): it keeps a core of threads and grows by a
// thread whenever work arrives while all are busy, so a handler that waits an
// hour on a remote machine holds one thread of its own and never the capacity
// that sign-in or the sys routes need; surplus threads end after a minute of
// idleness. A worker produces the answer, then hands it to the connection's
// strand, which writes it; no worker touches a socket.
//
// A request. The header is read first (64 KiB at most, together with any
// trailer fields of a chunked body). Then, before any body byte is read, the
// route is matched: no route (answered on the strand itself: the engine-wide
// middleware and the not-found text), or a route whose admission check (the
// token check, on a worker) refuses, is answered at once on an empty body and
// the connection is closed if a body was announced. A buffered (JSON) body may have at most
// MaxBodyBytes (a larger Content-Length gets 413 at once); a multipart body is
// parsed as it arrives, its files spooled to private temporary files (on a
// worker). Every body must keep up MinBodyRate, measured over each
// read-timeout window, and may not stall for a read timeout. Malformed
// requests get 400, oversized heads 431, before the close.
//
// Answers are a whole body, or a BodySource read piece by piece on the work
// pool, the next piece only after the socket took the last one. A handler may
// take over its connection as a WebSocket (WsSession): one read loop, a queue
// of outgoing messages with one write in flight, a ping every WsPingInterval
// and an end after WsIdleTimeout without any frame from the peer (while this
// side does not read, the peer's silence does not count). Accepted sockets
// have TCP keepalive, so that a peer gone without a FIN is found also where
// nothing is written.
//
// Pressure and stopping. Connections beyond MaxConnections are closed as they
// are accepted (logged once per episode); when accept runs out of descriptors
// it backs off instead of spinning. SIGTERM or SIGINT stops accepting, closes
// idle connections and WebSockets (1001), lets requests in flight and
// background work finish for the grace period; background work still running
// then is asked to stop and gets a few seconds to end (BackgroundWork), then
// ListenAndServe returns once every connection is gone (the I/O context
// outlives every WebSocket, which other threads post to); when the grace
// period cut work off, the process ends there with status 1. A second signal
// ends the process at once. No exception escapes an I/O thread: a failure ends
// the one connection whose handler failed, logged.
#include "base/httpx/server.hpp"

#include "base/global/global.hpp"
#include "base/httpx/background.hpp"
#include "base/httpx/engine.hpp"
#include "base/httpx/framing.hpp"
#include "base/httpx/multipart.hpp"
#include "base/httpx/work_pool.hpp"
#include "base/logger/logger.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace httpx {

namespace {

// Request line and header fields together, and the trailer fields of a chunked
// body counted against what the header left over.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// Writing an answer to a client that does not read gets this many read timeouts.
constexpr int kWriteTimeoutFactor = 20;
// Pieces of a streamed body, in both directions.
constexpr std::size_t kPieceSize = 128 * 1024;
// After an answer to a request whose body was not read, this much of the rest
// is read and dropped before the close, so that the client sees the answer
// rather than a reset.
constexpr std::size_t kDrainBytes = 4u << 20;
constexpr auto kDrainTime = std::chrono::seconds(1);
// Largest WebSocket message read.
constexpr std::size_t kWsMessageLimit = 16u << 20;
// After the grace period, what background work that was asked to stop gets
// to end (and clean up after itself) before the process ends.
constexpr std::chrono::seconds kCutWait{5};

void LogError(const std::string& msg) {
  if (global::Log) global::Log->Error(msg);
}
void LogWarn(const std::string& msg) {
  if (global::Log) global::Log->Warn(msg);
}
void LogInfo(const std::string& msg) {
  if (global::Log) global::Log->Info(msg);
}

/// Something the listener can ask to end when it stops.
class Conn {
 public:
  virtual ~Conn() = default;
  /// Called on any thread once the listener stops.
  virtual void Shutdown() = 0;
};

class Listener;

/// Counts a live connection and lets the listener reach it when stopping.
class ConnSlot {
 public:
  ConnSlot(Listener& l, std::weak_ptr<Conn> c);
  ~ConnSlot();
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;

 private:
  Listener& listener_;
  std::uint64_t id_;
};

class Listener {
 public:
  Listener(const Engine& engine, const ServerOptions& opts, std::size_t workers)
      : engine_(engine), opts_(opts), pool_(workers, std::max<std::size_t>(workers, opts.MaxWorkers)) {}

  const Engine& engine() const { return engine_; }
  const ServerOptions& opts() const { return opts_; }
  WorkPool& pool() { return pool_; }
  BackgroundWork& background() { return background_; }
  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }
  std::size_t Connections() const { return count_.load(std::memory_order_relaxed); }

  std::uint64_t Register(std::weak_ptr<Conn> c) {
    count_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    const auto id = ++nextId_;
    conns_.emplace(id, std::move(c));
    return id;
  }
  void Unregister(std::uint64_t id) {
    {
      std::lock_guard lock(mu_);
      conns_.erase(id);
    }
    count_.fetch_sub(1, std::memory_order_relaxed);
  }

  /// Marks the listener as stopping and asks every connection to end.
  void ShutdownAll() {
    stopping_ = true;
    std::vector<std::shared_ptr<Conn>> live;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, w] : conns_)
        if (auto c = w.lock()) live.push_back(std::move(c));
    }
    for (auto& c : live) c->Shutdown();
  }

 private:
  const Engine& engine_;
  const ServerOptions& opts_;
  BackgroundWork background_;  // outlives the pool that runs it
  WorkPool pool_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> count_{0};
  std::mutex mu_;
  std::uint64_t nextId_ = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Conn>> conns_;
};

ConnSlot::ConnSlot(Listener& l, std::weak_ptr<Conn> c) : listener_(l), id_(l.Register(std::move(c))) {}
ConnSlot::~ConnSlot() { listener_.Unregister(id_); }

// ---------------------------------------------------------------------------
// WebSocket connections.

class WsSession : public WsConn, public Conn, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream stream, Listener& listener)
      : ws_(std::move(stream)), listener_(listener), closeDeadline_(ws_.get_executor()), beat_(ws_.get_executor()) {}

  /// Performs the handshake of req on the strand; done gets the outcome.
  void Accept(http::request<http::empty_body> req, const WsSettings& settings,
              std::function<void(beast::error_code)> done) {
    slot_.emplace(listener_, weak_from_this());
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(kWsMessageLimit);
    // A peer that sends its close frame and drops the connection at once (a
    // closing tab) makes the read fail writing the answering frame: the close
    // frame it sent still tells how it ended.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      lastHeard_ = std::chrono::steady_clock::now();
      if (kind == websocket::frame_type::close) peerClosed_ = true;
    });
    ws_.write_buffer_bytes(std::clamp<std::size_t>(settings.WriteBufferSize, 8, 1u << 20));
    req_ = std::move(req);
    ws_.async_accept(req_, [self = shared_from_this(), done = std::move(done)](beast::error_code ec) {
      if (!ec) {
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
      if (!self->open_) return self->End(WsEnd{false, 1006, "connection closed"});
      self->DoRead();
    });
  }

  void SendText(std::string message) override { Send(std::move(message), false); }
  void SendBinary(std::string message) override { Send(std::move(message), true); }

  std::size_t Queued() const override { return queued_.load(); }

  void HoldReading(bool held) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), held] {
      self->held_ = held;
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
    timer->async_wait([self = shared_from_this(), timer, fn = std::move(fn)](beast::error_code ec) {
      if (!ec && self->open_) self->Call(fn);
    });
  }

  void CloseHard() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      self->hardClose_ = true;
      if (!self->writing_) self->CloseSocket();
    });
  }

  void Close(std::uint16_t code, std::string reason) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
      if (!self->open_ || self->closeFrame_) return;
      self->closing_ = true;
      self->closeFrame_ = true;
      self->closeReason_.code = code;
      self->closeReason_.reason = reason.substr(0, 123);
      if (!self->writing_) self->DoClose();
    });
  }

  bool IsOpen() const override { return open_.load(); }

  // A peer that does not answer the close frame is cut off within half the
  // grace period, so that the stop need not wait for it.
  void Shutdown() override {
    const auto& o = listener_.opts();
    closeWait_ = std::min<std::chrono::steady_clock::duration>(
        o.ReadTimeout, std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1), o.ShutdownGrace / 2));
    Close(websocket::close_code::going_away, "server shutting down");
  }

 private:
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
    if (o.WsIdleTimeout.count() > 0 && now - lastHeard_ >= o.WsIdleTimeout) {
      End(WsEnd{false, 1006, "no answer for " + std::to_string(o.WsIdleTimeout.count()) + " s", closeFrame_});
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
    rbuf_.shrink_to_fit();
    if (onText_) {
      try {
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
    DoRead();
  }

  void DoWrite() {
    writing_ = true;
    ws_.text(!queue_.front().Binary);
    ws_.async_write(asio::buffer(queue_.front().Data), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnWrite(ec);
    });
  }

  void OnWrite(beast::error_code ec) {
    writing_ = false;
    queued_ -= queue_.front().Data.size();
    queue_.pop_front();
    if (ec) {
      queue_.clear();
      queued_ = 0;
      return CloseSocket();
    }
    if (!queue_.empty()) return DoWrite();
    if (onDrained_) Call(onDrained_);
    if (hardClose_) return CloseSocket();
    if (closeFrame_) DoClose();
  }

  void DoClose() {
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
      if (!self->reading()) self->CloseSocket();
    });
  }

  bool reading() const { return onText_ != nullptr && !ended_; }

  void CloseSocket() {
    open_ = false;
    closeDeadline_.cancel();
    beat_.cancel();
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

  websocket::stream<beast::tcp_stream> ws_;
  Listener& listener_;
  asio::steady_timer closeDeadline_;
  asio::steady_timer beat_;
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

// ---------------------------------------------------------------------------
// HTTP connections.

class Session : public Conn, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Listener& listener)
      : stream_(std::move(socket)), listener_(listener), opts_(listener.opts()) {
    buffer_.max_size(kHeaderLimit);
  }

  void Start() {
    slot_.emplace(listener_, weak_from_this());
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

  void Shutdown() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      // Only a connection that waits for a new request with nothing of it
      // received yet is closed now; the others close after their answer.
      if (self->idle_ && self->buffer_.size() == 0) self->Close();
    });
  }

 private:
  // --- reading the request ---

  void ReadHeader() {
    if (listener_.Stopping()) return Close();
    head_.emplace();
    head_->header_limit(kHeaderLimit);
    head_->body_limit(boost::none);  // checked per route once the header is there
    // The parser keeps a whole header (and a whole trailer) in this buffer, so
    // its cap bounds them; body bytes pass through it.
    buffer_.max_size(std::max(kHeaderLimit, buffer_.size()));
    idle_ = true;
    headerBytes_ = 0;
    stream_.expires_after(opts_.ReadTimeout);
    ParseHeader();
  }

  // Feeds what the buffer holds to the head parser and reads more until the
  // head is whole. The parser takes a head only once all of it is buffered, so
  // its raw bytes are looked at before they leave the buffer.
  void ParseHeader() {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      const auto used = head_->put(buffer_.data(), ec);
      if (ec && ec != http::error::need_more) {
        idle_ = false;
        return ReadFailed(ec);
      }
      const bool folded = head_->is_header_done() &&
                          HasFoldedLine({static_cast<const char*>(buffer_.data().data()), used});
      buffer_.consume(used);
      headerBytes_ += used;
      if (head_->is_header_done()) {
        idle_ = false;
        if (folded) {
          version_ = head_->get().version();
          return Reject(http::status::bad_request, "folded header line");
        }
        return OnHeader();
      }
    }
    if (buffer_.size() >= buffer_.max_size()) {
      idle_ = false;
      return ReadFailed(http::error::buffer_overflow);
    }
    const auto room = std::min<std::size_t>(buffer_.max_size() - buffer_.size(), 64 * 1024);
    stream_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->buffer_.commit(n);
      if (ec) {
        self->idle_ = false;
        return self->ReadFailed(ec);
      }
      self->ParseHeader();
    });
  }

  void OnHeader() {
    const auto headerBytes = headerBytes_;
    const auto& h = head_->get();
    keepAlive_ = h.keep_alive();
    version_ = h.version();
    if (const auto fault = FramingFault(h)) return Reject(static_cast<http::status>(fault->Status), fault->Text);
    req_ = Request{};
    req_.Method = std::string(h.method_string());
    req_.Target = std::string(h.target());
    for (const auto& f : h) req_.Header.emplace(std::string(f.name_string()), std::string(f.value()));
    beast::error_code epEc;
    const auto ep = stream_.socket().remote_endpoint(epEc);
    if (!epEc) {
      const auto a = ep.address();
      const auto shown = a.is_v6() && a.to_v6().is_v4_mapped() ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6())) : a;
      req_.RemoteAddr = (shown.is_v6() ? "[" + shown.to_string() + "]" : shown.to_string()) + ":" + std::to_string(ep.port());
    }
    isHead_ = req_.Method == "HEAD";
    if (!req_.ParseTarget()) return Reject(http::status::bad_request, "malformed request target");
    params_.clear();
    route_ = listener_.engine().Find(req_.Method, req_.Path, &params_);
    const bool hasBody = !head_->is_done();
    if (websocket::is_upgrade(h) && route_ && !hasBody) {
      upgrade_ = true;
      return Dispatch(false);
    }
    upgrade_ = false;
    if (!hasBody || !route_) return Dispatch(hasBody);
    if (!route_->options.Admit) return StartBody(headerBytes);
    // The check may wait (a shared permission store): it runs on a worker.
    stream_.expires_never();
    listener_.pool().Post([self = shared_from_this(), headerBytes] {
      HttpCtx probe(self->req_);
      probe.Params() = self->params_;
      bool admitted = false;
      try {
        admitted = self->route_->options.Admit(probe);
      } catch (const std::exception& e) {
        LogError(std::string("admission check failed: ") + e.what());
      }
      asio::post(self->stream_.get_executor(), [self, admitted, headerBytes] {
        if (!admitted) return self->Dispatch(true);
        self->StartBody(headerBytes);
      });
    });
  }

  // The request may send its body: set up its reading by the route's mode.
  void StartBody(std::size_t headerBytes) {
    const auto& options = route_->options;
    // Trailer fields get what the header left of the limit.
    const std::size_t left = kHeaderLimit > headerBytes ? kHeaderLimit - headerBytes : 0;
    buffer_.max_size(std::max({left, std::size_t{4096}, buffer_.size()}));
    buffer_.reserve(buffer_.max_size());  // reads are as large as the buffer's free room
    if (options.Body == BodyMode::Multipart) {
      multipart_.emplace(req_.Header.count("Content-Type") ? req_.Header.find("Content-Type")->second : std::string());
      pieceParser_.emplace(std::move(*head_));
      pieceParser_->body_limit(boost::none);
      piece_.resize(kPieceSize);
    } else {
      const auto length = head_->content_length();
      if (length && *length > opts_.MaxBodyBytes)
        return Reject(http::status::payload_too_large, "request body too large");
      textParser_.emplace(std::move(*head_));
      textParser_->body_limit(opts_.MaxBodyBytes);
    }
    head_.reset();
    windowStart_ = std::chrono::steady_clock::now();
    windowBytes_ = 0;
    if (beast::iequals(req_.Header.count("Expect") ? req_.Header.find("Expect")->second : std::string(), "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
      stream_.expires_after(opts_.ReadTimeout);
      http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code e, std::size_t) {
        if (e) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_after(opts_.ReadTimeout);
    auto done = [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->OnBody(ec, n); };
    if (pieceParser_) {
      auto& body = pieceParser_->get().body();
      body.data = piece_.data();
      body.size = piece_.size();
      http::async_read_some(stream_, buffer_, *pieceParser_, std::move(done));
    } else {
      http::async_read_some(stream_, buffer_, *textParser_, std::move(done));
    }
  }

  void OnBody(beast::error_code ec, std::size_t n) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return ReadFailed(ec);
    const std::size_t got = pieceParser_ ? piece_.size() - pieceParser_->get().body().size : 0;
    if (got == 0) return BodyRead(n);
    // The multipart reader writes file parts to disk: on a worker, so that a
    // slow disk holds up this upload alone and not the connections sharing
    // this I/O thread. The next read waits for it (one piece in memory), and
    // the time spent on the disk does not count against the client's rate.
    listener_.pool().Post([self = shared_from_this(), got, n] {
      const auto began = std::chrono::steady_clock::now();
      self->multipart_->Feed(self->piece_.data(), got);
      const auto spent = std::chrono::steady_clock::now() - began;
      asio::post(self->stream_.get_executor(), [self, n, spent] {
        self->windowStart_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(spent);
        self->BodyRead(n);
      });
    });
  }

  void BodyRead(std::size_t n) {
    // A body that trickles below the minimum rate over a whole read-timeout
    // window is cut, so slow clients cannot hold connections for ever.
    windowBytes_ += n;
    const auto now = std::chrono::steady_clock::now();
    const auto window = now - windowStart_;
    if (window >= opts_.ReadTimeout) {
      const double seconds = std::chrono::duration<double>(window).count();
      if (static_cast<double>(windowBytes_) < static_cast<double>(opts_.MinBodyRate) * seconds) {
        LogWarn("request body from " + req_.RemoteAddr + " below the minimum rate; connection closed");
        return Reject(http::status::request_timeout, "request body too slow");
      }
      windowStart_ = now;
      windowBytes_ = 0;
    }
    const bool done = pieceParser_ ? pieceParser_->is_done() : textParser_->is_done();
    if (!done) return ReadBody();
    if (pieceParser_) {
      req_.Form = multipart_->Finish();
      multipart_.reset();
      pieceParser_.reset();
      piece_.clear();
      piece_.shrink_to_fit();
    } else {
      req_.Body = std::move(textParser_->get().body());
      textParser_.reset();
    }
    Dispatch(false);
  }

  void ReadFailed(beast::error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return Reject(http::status::request_header_fields_too_large, "request header too large");
    if (ec == http::error::body_limit) return Reject(http::status::payload_too_large, "request body too large");
    if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message)
      return Reject(http::status::bad_request, "bad request");
    Close();
  }

  // --- handling ---

  // Hands the request to a worker. unread: a body was announced and is not
  // read; the connection closes after the answer.
  // A request without a route gets its answer (the engine-wide middleware
  // and the not-found text, no waiting) right here on the strand.
  void Dispatch(bool unread) {
    stream_.expires_never();
    unread_ = unread;
    // A multipart route always gets its form: one without a body (none sent,
    // or not read) carries the reader's error for an empty body.
    if (route_ && route_->options.Body == BodyMode::Multipart && !req_.Form) {
      const auto type = req_.Header.find("Content-Type");
      req_.Form = MultipartReader(type == req_.Header.end() ? std::string() : type->second).Finish();
    }
    if (!route_) return Write(Serve());
    listener_.pool().Post([self = shared_from_this()] {
      auto res = self->Serve();
      if (self->upgradeTried_) return;  // the connection belongs to the WebSocket now, or is closed
      asio::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable { self->Write(std::move(res)); });
    });
  }

  // Runs the route's middleware and handler; never throws.
  Response Serve() {
    HttpCtx c(std::move(req_));
    c.Params() = std::move(params_);
    if (upgrade_) {
      c.SetUpgrader([self = shared_from_this()](const WsSettings& s) { return self->Upgrade(s); });
    }
    c.SetBackgroundRunner([l = &listener_](std::function<void(std::stop_token)> work, std::function<void()> cut) {
      l->background().Run(l->pool(), std::move(work), std::move(cut));
    });
    try {
      listener_.engine().Serve(c, route_);
    } catch (const std::exception& e) {
      LogError(std::string("request failed outside the request runner: ") + e.what());
      c.Res() = Response{};
      c.Write(500, "text/plain", "500 internal server error");
    } catch (...) {
      LogError("request failed outside the request runner");
      c.Res() = Response{};
      c.Write(500, "text/plain", "500 internal server error");
    }
    return std::move(c.Res());
  }

  // On a worker: performs the handshake on the strand and waits for it.
  std::shared_ptr<WsConn> Upgrade(const WsSettings& settings) {
    if (upgradeTried_) return nullptr;
    upgradeTried_ = true;
    std::promise<std::shared_ptr<WsConn>> result;
    auto future = result.get_future();
    asio::post(stream_.get_executor(), [self = shared_from_this(), settings, &result] {
      auto ws = std::make_shared<WsSession>(std::move(self->stream_), self->listener_);
      ws->Accept(std::move(self->head_->release()), settings, [ws, &result](beast::error_code ec) {
        result.set_value(ec ? nullptr : ws);
      });
      self->head_.reset();
    });
    return future.get();
  }

  // --- writing the answer ---

  void Write(Response r) {
    const bool keep = keepAlive_ && !unread_ && !listener_.Stopping();
    try {
      if (r.Source) return WriteStream(std::move(r), keep);
      res_ = http::response<http::string_body>(static_cast<http::status>(r.Status), version_);
      for (auto& [k, v] : r.Header) res_.set(k, v);
      res_.keep_alive(keep);
      const auto size = r.Body.size();
      if (!isHead_) res_.body() = std::move(r.Body);
      res_.prepare_payload();
      if (isHead_ && r.Status != 204 && r.Status != 304) res_.content_length(size);
    } catch (const std::exception& e) {
      LogError(std::string("answer could not be prepared: ") + e.what());
      res_ = http::response<http::string_body>(http::status::internal_server_error, version_);
      res_.set(http::field::content_type, "text/plain");
      res_.body() = "500 internal server error";
      res_.keep_alive(false);
      res_.prepare_payload();
    }
    stream_.expires_after(opts_.ReadTimeout * kWriteTimeoutFactor);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->res_ = {};
      if (ec) return self->Close();
      self->Written();
    });
  }

  void WriteStream(Response r, bool keep) {
    source_ = std::move(r.Source);
    streamRes_.emplace(static_cast<http::status>(r.Status), version_);
    for (auto& [k, v] : r.Header) streamRes_->set(k, v);
    streamRes_->keep_alive(keep);
    streamLeft_ = source_->Size();
    if (streamLeft_) {
      streamRes_->content_length(*streamLeft_);
    } else {
      streamRes_->chunked(true);
    }
    streamRes_->body().data = nullptr;
    streamRes_->body().more = !isHead_;
    streamSer_.emplace(*streamRes_);
    stream_.expires_after(opts_.ReadTimeout * kWriteTimeoutFactor);
    http::async_write_header(stream_, *streamSer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      if (self->isHead_) return self->StreamDone();
      self->piece_.resize(kPieceSize);
      self->PullPiece();
    });
  }

  // The next piece is read on a worker; the socket has taken the last one.
  void PullPiece() {
    listener_.pool().Post([self = shared_from_this()] {
      std::size_t n = 0;
      bool failed = false;
      try {
        n = self->source_->Read(self->piece_.data(), self->piece_.size());
      } catch (const std::exception& e) {
        LogError(std::string("streamed answer aborted: ") + e.what());
        failed = true;
      } catch (...) {
        LogError("streamed answer aborted");
        failed = true;
      }
      asio::post(self->stream_.get_executor(), [self, n, failed] { self->OnPiece(n, failed); });
    });
  }

  void OnPiece(std::size_t n, bool failed) {
    if (!failed && streamLeft_) {
      if (n > *streamLeft_ || (n == 0 && *streamLeft_ != 0)) {
        LogError("streamed answer does not match its announced size; aborted");
        failed = true;
      } else {
        *streamLeft_ -= n;
      }
    }
    if (failed || n > piece_.size()) return Close();  // the client sees an aborted transfer
    auto& body = streamRes_->body();
    body.data = n ? piece_.data() : nullptr;
    body.size = n;
    body.more = n != 0;
    stream_.expires_after(opts_.ReadTimeout * kWriteTimeoutFactor);
    http::async_write(stream_, *streamSer_, [self = shared_from_this(), last = n == 0](beast::error_code ec, std::size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return self->Close();
      if (last) return self->StreamDone();
      self->PullPiece();
    });
  }

  void StreamDone() {
    streamSer_.reset();
    streamRes_.reset();
    source_.reset();
    piece_.clear();
    piece_.shrink_to_fit();
    Written();
  }

  void Written() {
    if (unread_) return Drain();
    if (!keepAlive_ || listener_.Stopping()) return Close();
    ReadHeader();
  }

  // Answers an unreadable request and closes.
  void Reject(http::status status, std::string text) {
    keepAlive_ = false;
    unread_ = true;
    head_.reset();
    textParser_.reset();
    pieceParser_.reset();
    multipart_.reset();
    Response r;
    r.Status = static_cast<int>(status);
    r.Header["Content-Type"] = "text/plain";
    r.Body = std::move(text);
    isHead_ = false;
    Write(std::move(r));
  }

  // Ends the sending side, then reads and drops a little of what the client
  // still sends, so that it reads the answer before the close.
  void Drain() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.consume(buffer_.size());
    drained_ = 0;
    stream_.expires_after(kDrainTime);
    DrainSome();
  }

  void DrainSome() {
    buffer_.max_size(64 * 1024);
    stream_.async_read_some(buffer_.prepare(64 * 1024), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= kDrainBytes) return self->Close();
      self->DrainSome();
    });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Listener& listener_;
  const ServerOptions& opts_;
  std::optional<ConnSlot> slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> textParser_;
  std::optional<http::request_parser<http::buffer_body>> pieceParser_;
  std::optional<MultipartReader> multipart_;
  std::vector<char> piece_;
  Request req_;
  std::map<std::string, std::string> params_;
  const Engine::Route* route_ = nullptr;
  std::size_t headerBytes_ = 0;
  std::chrono::steady_clock::time_point windowStart_;
  std::uint64_t windowBytes_ = 0;
  http::response<http::string_body> res_;
  std::shared_ptr<BodySource> source_;
  std::optional<std::uint64_t> streamLeft_;
  std::optional<http::response<http::buffer_body>> streamRes_;
  std::optional<http::response_serializer<http::buffer_body>> streamSer_;
  std::size_t drained_ = 0;
  bool idle_ = false;
  bool keepAlive_ = false;
  bool isHead_ = false;
  bool unread_ = false;
  bool upgrade_ = false;
  std::atomic<bool> upgradeTried_{false};
  unsigned version_ = 11;
};

// ---------------------------------------------------------------------------
// Accepting and stopping.

// TCP keepalive: an idle connection whose peer vanished without a FIN (a
// laptop asleep, a dropped route) is found by the kernel after about two
// minutes of silence.
void SetKeepAlive(tcp::socket& socket) {
  beast::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(60), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(10), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(6), ignored);
}

class Acceptor {
 public:
  Acceptor(asio::io_context& ioc, Listener& listener, const ServerOptions& opts)
      : ioc_(ioc), strand_(asio::make_strand(ioc)), acceptor_(strand_), retry_(strand_), grace_(strand_),
        poll_(strand_), signals_(strand_), listener_(listener), opts_(opts) {
    Open();
  }

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  void Run() {
    if (opts_.HandleSignals) {
      signals_.add(SIGTERM);
      signals_.add(SIGINT);
      WaitSignal();
    }
    DoAccept();
  }

  /// Starts the graceful stop from any thread.
  void Stop() {
    asio::post(strand_, [this] { BeginStop("stop requested"); });
  }

 private:
  void Open() {
    beast::error_code ec;
    if (opts_.Address.empty()) {
      // One IPv6 socket that takes IPv4 too (v4-mapped); IPv4 alone where the
      // machine has no IPv6.
      const tcp::endpoint v6(asio::ip::address_v6::any(), opts_.Port);
      acceptor_.open(v6.protocol(), ec);
      if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
      if (!ec) {
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(v6, ec);
        if (!ec) {
          acceptor_.listen(asio::socket_base::max_listen_connections);
          return;
        }
        if (ec == asio::error::address_in_use) throw std::system_error(ec, "bind");
      }
      if (acceptor_.is_open()) acceptor_.close(ec);
      OpenOn(tcp::endpoint(asio::ip::address_v4::any(), opts_.Port));
      return;
    }
    OpenOn(tcp::endpoint(asio::ip::make_address(opts_.Address), opts_.Port));
  }

  void OpenOn(const tcp::endpoint& endpoint) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);  // throws std::system_error, e.g. when the port is in use
    acceptor_.listen(asio::socket_base::max_listen_connections);
  }

  void DoAccept() {
    acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
      OnAccept(ec, std::move(socket));
    });
  }

  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (stopping_ || ec == asio::error::operation_aborted) return;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      // The pending connection stays in the backlog: retrying at once would
      // spin. Logged at most every 10 s, however often it flaps.
      const auto now = std::chrono::steady_clock::now();
      if (!descriptorLogged_ || now - descriptorLog_ >= std::chrono::seconds(10)) {
        LogError("accept: " + ec.message() + "; retrying every 100 ms until descriptors are free");
        descriptorLogged_ = true;
        descriptorLog_ = now;
      }
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](beast::error_code e) {
        if (!e && !stopping_) DoAccept();
      });
      return;
    }
    if (!ec) {
      if (listener_.Connections() >= opts_.MaxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
        if (refused_++ == 0)
          LogWarn("connection limit of " + std::to_string(opts_.MaxConnections) + " reached; new connections are closed");
      } else {
        if (refused_ > 0) {
          LogWarn("connection limit no longer reached; " + std::to_string(refused_) + " connections were closed meanwhile");
          refused_ = 0;
        }
        socket.set_option(tcp::no_delay(true), ec);
        SetKeepAlive(socket);
        std::make_shared<Session>(std::move(socket), listener_)->Start();
      }
    }
    DoAccept();
  }

  void WaitSignal() {
    signals_.async_wait([this](beast::error_code ec, int signo) {
      if (ec) return;
      if (stopping_) {
        LogWarn("second signal " + std::to_string(signo) + ": ending at once");
        std::_Exit(1);
      }
      BeginStop("signal " + std::to_string(signo));
      WaitSignal();
    });
  }

  void BeginStop(const std::string& why) {
    if (stopping_) return;
    stopping_ = true;
    LogInfo(why + ": no new connections; waiting up to " + std::to_string(opts_.ShutdownGrace.count()) +
            " s for requests in flight");
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    listener_.ShutdownAll();
    grace_.expires_after(opts_.ShutdownGrace);
    grace_.async_wait([this](beast::error_code e) {
      if (e) return;
      LogWarn("grace period over with " + std::to_string(listener_.Connections()) + " connections open");
      Finish();
    });
    Poll();
  }

  void Poll() {
    if (listener_.Connections() == 0 && listener_.pool().Pending() == 0) return Finish();
    poll_.expires_after(std::chrono::milliseconds(20));
    poll_.async_wait([this](beast::error_code e) {
      if (!e) Poll();
    });
  }

  void Finish() {
    grace_.cancel();
    poll_.cancel();
    signals_.cancel();
    ioc_.stop();
  }

  asio::io_context& ioc_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_, grace_, poll_;
  asio::signal_set signals_;
  Listener& listener_;
  const ServerOptions& opts_;
  bool stopping_ = false;
  bool descriptorLogged_ = false;
  std::chrono::steady_clock::time_point descriptorLog_;
  std::uint64_t refused_ = 0;
};

// Runs the I/O loop until it is stopped. A handler that throws ends only the
// connection whose handler it was (its session is released with the handler),
// never the thread or the process.
void RunIo(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      LogError(std::string("connection ended by a failure: ") + e.what());
    } catch (...) {
      LogError("connection ended by a failure");
    }
  }
}

// The cores this process may run on (its affinity mask, e.g. under taskset),
// which can be fewer than the machine has.
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Lets the process open as many descriptors as its hard limit allows: every
// connection holds one.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

void ListenAndServe(const Engine& engine, const ServerOptions& options) {
  const int cores = usableCores();
  const int ioThreads = options.IoThreads > 0 ? options.IoThreads : std::min(4, cores);
  const int workerCount = options.Workers > 0 ? options.Workers : std::max(16, 2 * cores);
  RaiseDescriptorLimit();

  // Declared before the I/O context: sessions that the context still holds
  // when it goes leave the listener's registry as they are destroyed.
  Listener listener(engine, options, static_cast<std::size_t>(workerCount));
  asio::io_context ioc(ioThreads);
  Acceptor acceptor(ioc, listener, options);
  if (options.OnListening) options.OnListening(acceptor.Port(), [&acceptor] { acceptor.Stop(); });
  acceptor.Run();
  std::vector<std::thread> threads;
  for (int i = 1; i < ioThreads; ++i) threads.emplace_back([&ioc] { RunIo(ioc); });
  RunIo(ioc);
  for (auto& t : threads) t.join();
  listener.background().Cut(kCutWait);
  if (listener.pool().Pending() != 0 || listener.Connections() != 0) {
    // Cut off by the grace period: handlers still blocked cannot be waited
    // for, and connections still open (a terminal whose shell did not end)
    // may yet be posted to from other threads, so nothing here is torn down.
    LogWarn(std::to_string(listener.pool().Pending()) + " requests still running after the grace period (" +
            std::to_string(listener.Connections()) + " connections open); ending");
    LogInfo("server stopped");
    std::_Exit(1);
  }
  // No connection is left that another thread could post to: the I/O
  // context may go.
  listener.pool().Stop(true);
  LogInfo("server stopped");
}

}  // namespace httpx
