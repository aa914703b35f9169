#include "base/httpx/http_session.hpp"

#include "base/httpx/answer_writer.hpp"
#include "base/httpx/body_rate.hpp"
#include "base/httpx/client_address.hpp"
#include "base/httpx/engine.hpp"
#include "base/httpx/framing.hpp"
#include "base/httpx/log.hpp"
#include "base/httpx/multipart.hpp"
#include "base/httpx/ws_session.hpp"
#include "base/metrics/metrics.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace httpx::detail {

namespace {

// Request line and header fields together, and the trailer fields of a chunked
// body counted against what the header left over.
constexpr std::size_t kHeaderLimit = 64 * 1024;

class HttpSession : public Conn, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Listener& listener)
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
    if (!peer_) {
      beast::error_code epEc;
      const auto ep = stream_.socket().remote_endpoint(epEc);
      peer_ = epEc ? std::string() : PeerText(ep);
    }
    req_.RemoteAddr = *peer_;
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
    if (route_->options.Inline) return Admit() ? StartBody(headerBytes) : Dispatch(true);
    // The check may wait (a shared permission store): it runs on a worker.
    stream_.expires_never();
    listener_.pool().Post([self = shared_from_this(), headerBytes] {
      const bool admitted = self->Admit();
      asio::post(self->stream_.get_executor(), [self, admitted, headerBytes] {
        if (!admitted) return self->Dispatch(true);
        self->StartBody(headerBytes);
      });
    });
  }

  // The route's admission check on the request's header; never throws.
  bool Admit() {
    HttpCtx probe(req_);
    probe.Params() = params_;
    try {
      return route_->options.Admit(probe);
    } catch (const std::exception& e) {
      LogError(std::string("admission check failed: ") + e.what());
    } catch (...) {
      LogError("admission check failed");
    }
    return false;
  }

  // The request may send its body: set up its reading by the route's mode.
  void StartBody(std::size_t headerBytes) {
    const auto& options = route_->options;
    // Trailer fields get what the header left of the limit.
    const std::size_t left = kHeaderLimit > headerBytes ? kHeaderLimit - headerBytes : 0;
    buffer_.max_size(std::max({left, std::size_t{4096}, buffer_.size()}));
    buffer_.reserve(buffer_.max_size());  // reads are as large as the buffer's free room
    if (options.Body == BodyMode::Multipart) {
      PartOffer offer;
      // On the worker feeding the reader; the strand leaves the request alone
      // while its body is read.
      if (options.TakePart) offer = [this](const MultipartForm& soFar, const UploadedFile& part) {
        HttpCtx request(req_);
        request.Params() = params_;
        request.SetBackgroundRunner(Background());
        return route_->options.TakePart(request, soFar, part);
      };
      multipart_.emplace(req_.Header.count("Content-Type") ? req_.Header.find("Content-Type")->second : std::string(),
                         std::move(offer));
      pieceParser_.emplace(std::move(*head_));
      pieceParser_->body_limit(boost::none);
    } else {
      const auto length = head_->content_length();
      if (length && *length > opts_.MaxBodyBytes)
        return Reject(http::status::payload_too_large, "request body too large");
      textParser_.emplace(std::move(*head_));
      textParser_->body_limit(opts_.MaxBodyBytes);
    }
    head_.reset();
    rate_.Start();
    if (beast::iequals(req_.Header.count("Expect") ? req_.Header.find("Expect")->second : std::string(), "100-continue"))
      return writer_.WriteContinue(version_, shared_from_this(), [this](bool written) { written ? ReadBody() : Close(); });
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_after(opts_.ReadTimeout);
    auto done = [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->OnBody(ec, n); };
    if (pieceParser_) {
      auto& body = pieceParser_->get().body();
      body.data = pieces_.Get();
      body.size = PieceBuffer::kSize;
      http::async_read_some(stream_, buffer_, *pieceParser_, std::move(done));
    } else {
      http::async_read_some(stream_, buffer_, *textParser_, std::move(done));
    }
  }

  void OnBody(beast::error_code ec, std::size_t n) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return ReadFailed(ec);
    const std::size_t got = pieceParser_ ? PieceBuffer::kSize - pieceParser_->get().body().size : 0;
    if (got == 0) return BodyRead(n);
    // The multipart reader writes file parts to disk: on a worker, so that a
    // slow disk holds up this upload alone and not the connections sharing
    // this I/O thread. The next read waits for it (one piece in memory), and
    // the time spent on the disk does not count against the client's rate.
    listener_.pool().Post([self = shared_from_this(), got, n] {
      const auto began = std::chrono::steady_clock::now();
      self->multipart_->Feed(self->pieces_.Get(), got);
      const auto spent = std::chrono::steady_clock::now() - began;
      asio::post(self->stream_.get_executor(), [self, n, spent] {
        self->rate_.Exclude(spent);
        self->BodyRead(n);
      });
    });
  }

  void BodyRead(std::size_t n) {
    if (!rate_.Took(n, opts_.ReadTimeout, opts_.MinBodyRate)) {
      LogWarn("request body from " + req_.RemoteAddr + " below the minimum rate; connection closed");
      return Reject(http::status::request_timeout, "request body too slow");
    }
    const bool done = pieceParser_ ? pieceParser_->is_done() : textParser_->is_done();
    if (!done) return ReadBody();
    if (pieceParser_) {
      req_.Form = multipart_->Finish();
      multipart_.reset();
      pieceParser_.reset();
    } else {
      req_.Body = std::move(textParser_->get().body());
      textParser_.reset();
    }
    Dispatch(false);
  }

  void ReadFailed(beast::error_code ec) {
    if (const auto fault = ReadFault(ec)) return Reject(static_cast<http::status>(fault->Status), fault->Text);
    Close();
  }

  // --- handling ---

  // Hands the request to a worker. unread: a body was announced and is not
  // read; the connection closes after the answer.
  // A request without a route gets its answer (the engine-wide middleware
  // and the not-found text, no waiting) right here on the strand, and so does
  // one of an inline route.
  void Dispatch(bool unread) {
    stream_.expires_never();
    unread_ = unread;
    // A multipart route always gets its form: one without a body (none sent,
    // or not read) carries the reader's error for an empty body.
    if (route_ && route_->options.Body == BodyMode::Multipart && !req_.Form) {
      const auto type = req_.Header.find("Content-Type");
      req_.Form = MultipartReader(type == req_.Header.end() ? std::string() : type->second).Finish();
    }
    if (!route_ || (route_->options.Inline && !upgrade_)) return Write(Serve());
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
    c.SetBackgroundRunner(Background());
    const auto failed = [&c](const std::string& why) {
      LogError("request failed outside the request runner" + why);
      c.Res() = Response{};
      c.Write(500, "text/plain", "500 internal server error");
    };
    const auto began = std::chrono::steady_clock::now();
    try {
      listener_.engine().Serve(c, route_);
    } catch (const std::exception& e) {
      failed(std::string(": ") + e.what());
    } catch (...) {
      failed("");
    }
    metrics::RecordRequest(c.Req().Method, route_ ? std::string_view(route_->path) : std::string_view(), c.Res().Status,
                           c.Res().ResultCode, std::chrono::steady_clock::now() - began);
    return std::move(c.Res());
  }

  BackgroundRunner Background() {
    return [l = &listener_](auto work, auto cut) { l->background().Run(l->pool(), std::move(work), std::move(cut)); };
  }

  // On a worker: performs the handshake on the strand and waits for it.
  std::shared_ptr<WsConn> Upgrade(const WsSettings& settings) {
    if (upgradeTried_) return nullptr;
    upgradeTried_ = true;
    std::promise<std::shared_ptr<WsConn>> result;
    auto future = result.get_future();
    asio::post(stream_.get_executor(), [self = shared_from_this(), settings, &result] {
      AcceptWebSocket(std::move(self->stream_), self->listener_, self->head_->release(), settings,
                      [&result](std::shared_ptr<WsConn> ws) { result.set_value(std::move(ws)); });
      self->head_.reset();
    });
    return future.get();
  }

  // --- writing the answer ---

  void Write(Response r) {
    const bool keep = keepAlive_ && !unread_ && !listener_.Stopping();
    writer_.Write(std::move(r), version_, keep, isHead_, shared_from_this(), [this](bool written) {
      if (!written) return Close();
      Written();
    });
  }

  void Written() {
    if (unread_) return writer_.Drain(buffer_, shared_from_this(), [this] { Close(); });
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

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Listener& listener_;
  const ServerOptions& opts_;
  PieceBuffer pieces_;
  AnswerWriter writer_{stream_, listener_, pieces_};
  std::optional<ConnSlot> slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> textParser_;
  std::optional<http::request_parser<http::buffer_body>> pieceParser_;
  std::optional<MultipartReader> multipart_;
  Request req_;
  std::map<std::string, std::string> params_;
  const Engine::Route* route_ = nullptr;
  std::size_t headerBytes_ = 0;
  BodyRate rate_;
  std::optional<std::string> peer_;  // the client's address as the operation log shows it, read once
  bool idle_ = false;
  bool keepAlive_ = false;
  bool isHead_ = false;
  bool unread_ = false;
  bool upgrade_ = false;
  std::atomic<bool> upgradeTried_{false};
  unsigned version_ = 11;
};

}  // namespace

void ServeHttp(tcp::socket socket, Listener& listener) {
  std::make_shared<HttpSession>(std::move(socket), listener)->Start();
}

}  // namespace httpx::detail
