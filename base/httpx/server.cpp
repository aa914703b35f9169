#include "base/httpx/server.hpp"

#include "base/global/global.hpp"
#include "base/httpx/engine.hpp"
#include "base/logger/logger.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace httpx {

namespace {

// A body read may legitimately take long (file uploads); it gets this many
// read timeouts before the connection is cut.
constexpr int kBodyTimeoutFactor = 20;

// Request line and header fields together, and the trailer fields of a chunked
// body counted against what the header left over.
constexpr std::size_t kHeaderLimit = 64 * 1024;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Engine& engine, asio::thread_pool& workers, const ServerOptions& opts)
      : stream_(std::move(socket)), engine_(engine), workers_(workers), opts_(opts) {}

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

 private:
  void ReadHeader() {
    parser_.emplace();
    parser_->body_limit(opts_.MaxBodyBytes);
    parser_->header_limit(kHeaderLimit);
    // The parser keeps a whole header (and a whole trailer) in this buffer, so
    // its cap bounds them; body bytes pass through it.
    buffer_.max_size(std::max(kHeaderLimit, buffer_.size()));
    stream_.expires_after(opts_.ReadTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->OnHeader(ec, n); });
  }

  void OnHeader(beast::error_code ec, std::size_t headerBytes) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return Reject(http::status::request_header_fields_too_large, "request header too large");
    if (ec) return Close(ec);
    // Trailer fields get what the header left of the limit.
    const std::size_t left = kHeaderLimit > headerBytes ? kHeaderLimit - headerBytes : 0;
    buffer_.max_size(std::max({left, std::size_t{4096}, buffer_.size()}));
    auto& req = parser_->get();
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
      http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code e, std::size_t) {
        if (e) return self->Close(e);
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_after(opts_.ReadTimeout * kBodyTimeoutFactor);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::body_limit) return Reject(http::status::payload_too_large, "request body too large");
    if (ec == http::error::buffer_overflow)
      return Reject(http::status::request_header_fields_too_large, "request trailer too large");
    if (ec) return Close(ec);
    stream_.expires_never();
    auto msg = parser_->release();
    keepAlive_ = msg.keep_alive();
    version_ = msg.version();
    Request req;
    req.Method = std::string(msg.method_string());
    req.Target = std::string(msg.target());
    for (const auto& f : msg) req.Header.emplace(std::string(f.name_string()), std::string(f.value()));
    req.Body = std::move(msg.body());
    beast::error_code epEc;
    const auto ep = stream_.socket().remote_endpoint(epEc);
    if (!epEc) req.RemoteAddr = ep.address().to_string() + ":" + std::to_string(ep.port());
    if (!req.ParseTarget()) return Reject(http::status::bad_request, "malformed request target");
    isHead_ = req.Method == "HEAD";
    asio::post(workers_, [self = shared_from_this(), req = std::move(req)]() mutable {
      try {
        self->Respond(self->Handle(std::move(req)));
      } catch (const std::exception& e) {
        global::Log->Error(std::string("writing the answer failed: ") + e.what());
        asio::post(self->stream_.get_executor(), [self] { self->Close({}); });
      }
    });
  }

  Response Handle(Request req) {
    HttpCtx c(std::move(req));
    try {
      engine_.Serve(c);
    } catch (const std::exception& e) {
      global::Log->Error(std::string("request failed outside the request runner: ") + e.what());
      c.Res() = Response{};
      c.Write(500, "text/plain", "500 internal server error");
    } catch (...) {
      global::Log->Error("request failed outside the request runner");
      c.Res() = Response{};
      c.Write(500, "text/plain", "500 internal server error");
    }
    return std::move(c.Res());
  }

  void Prepare(Response r) {
    res_ = http::response<http::string_body>(static_cast<http::status>(r.Status), version_);
    for (auto& [k, v] : r.Header) res_.set(k, v);
    res_.keep_alive(keepAlive_);
    const auto size = r.Body.size();
    if (!isHead_) res_.body() = std::move(r.Body);
    res_.prepare_payload();
    if (isHead_ && r.Status != 204 && r.Status != 304) res_.content_length(size);
    serializer_.emplace(res_);
  }

  // On the worker that handled the request, which has the socket to itself
  // while no operation is pending on the connection: the answer goes out as
  // far as the socket takes it without waiting, so a short answer reaches the
  // client without a hop back to the I/O threads. What the socket does not
  // take now is written from there, under the write timeout.
  void Respond(Response r) {
    Prepare(std::move(r));
    beast::error_code ec;
    while (!ec && !serializer_->is_done()) {
      serializer_->next(ec, [&](beast::error_code& e, const auto& buffers) {
        serializer_->consume(stream_.socket().write_some(buffers, e));
      });
    }
    if (ec == asio::error::would_block) {
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->WriteRest(); });
    } else if (ec) {
      asio::post(stream_.get_executor(), [self = shared_from_this(), ec] { self->Close(ec); });
    } else {
      // No operation and no timer wait is pending on the stream here (the
      // read completed and its timer was reset), so the next read may start
      // from this thread; its handlers run on the connection's strand.
      Written();
    }
  }

  void Write(Response r) {
    Prepare(std::move(r));
    WriteRest();
  }

  void WriteRest() {
    stream_.expires_after(opts_.ReadTimeout * kBodyTimeoutFactor);
    http::async_write(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Close(ec);
      self->Written();
    });
  }

  void Written() {
    serializer_.reset();
    if (!keepAlive_) return Close({});
    ReadHeader();
  }

  void Reject(http::status status, std::string text) {
    keepAlive_ = false;
    Response r;
    r.Status = static_cast<int>(status);
    r.Header["Content-Type"] = "text/plain";
    r.Body = std::move(text);
    Write(std::move(r));
  }

  void Close(beast::error_code) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  const Engine& engine_;
  asio::thread_pool& workers_;
  const ServerOptions& opts_;
  bool keepAlive_ = false;
  bool isHead_ = false;
  unsigned version_ = 11;
};

void Accept(tcp::acceptor& acceptor, asio::io_context& ioc, const Engine& engine, asio::thread_pool& workers,
            const ServerOptions& opts) {
  acceptor.async_accept(asio::make_strand(ioc), [&](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      socket.non_blocking(true, ec);  // writes from the workers never wait (asynchronous operations are unaffected)
      std::make_shared<Session>(std::move(socket), engine, workers, opts)->Start();
    }
    Accept(acceptor, ioc, engine, workers, opts);
  });
}

// Runs the I/O loop until it is stopped. A handler that throws ends only the
// connection whose handler it was (its session is released with the handler),
// never the thread or the process.
void RunIo(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      global::Log->Error(std::string("connection ended by a failure: ") + e.what());
    } catch (...) {
      global::Log->Error("connection ended by a failure");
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

}  // namespace

void ListenAndServe(const Engine& engine, const ServerOptions& options) {
  const int cores = usableCores();
  const int ioThreads = options.IoThreads > 0 ? options.IoThreads : std::min(4, cores);
  const int workerCount = options.Workers > 0 ? options.Workers : std::max(16, 2 * cores);

  asio::io_context ioc(ioThreads);
  tcp::acceptor acceptor(ioc);
  const auto address = asio::ip::make_address(options.Address.empty() ? "0.0.0.0" : options.Address);
  const tcp::endpoint endpoint(address, options.Port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);  // throws std::system_error, e.g. when the port is in use
  acceptor.listen(asio::socket_base::max_listen_connections);
  asio::thread_pool workers(static_cast<std::size_t>(workerCount));
  // The I/O context only stops through this function; its destruction waits
  // until the stopping thread is done with it.
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopped = false;
  if (options.OnListening)
    options.OnListening(acceptor.local_endpoint().port(), [&] {
      ioc.stop();
      std::lock_guard lock(stopMu);
      stopped = true;
      stopCv.notify_all();
    });
  Accept(acceptor, ioc, engine, workers, options);
  std::vector<std::thread> threads;
  for (int i = 1; i < ioThreads; ++i) threads.emplace_back([&ioc] { RunIo(ioc); });
  RunIo(ioc);
  for (auto& t : threads) t.join();
  workers.join();
  std::unique_lock lock(stopMu);
  stopCv.wait(lock, [&] { return stopped; });
}

}  // namespace httpx
