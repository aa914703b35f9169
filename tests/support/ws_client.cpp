/*
 * Runs one WebSocket connection on its own io thread. The constructor connects and shakes hands
 * synchronously, queues the first read and only then starts the thread; from there on the stream,
 * the outgoing queue and the reading flag belong to that thread, and public calls reach them
 * through asio::post. Messages and the way the connection ended are handed over under mu, with cv
 * waking Next and WaitEnd. The destructor has to join the thread before Impl goes, because the
 * handlers use it.
 */
#include "tests/support/ws_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context io;
  // Keeps the thread running while nothing is read (paused) or written.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  std::deque<std::string> outgoing;  // io thread only
  // Raised by the thread that calls Send and lowered on the io thread, hence atomic.
  std::atomic<std::size_t> unsent{0};
  // True while an async_read is pending; the stream allows only one at a time, so Pause checks
  // this before starting another.
  bool reading = false;              // io thread only

  std::mutex mu;
  std::condition_variable cv;
  std::deque<WsMessage> messages;  // under mu
  WsEndKind end = WsEndKind::Open;  // under mu
  std::uint16_t closeCode = 0;      // under mu
  std::string closeReason;          // under mu
  bool paused = false;              // under mu
  std::thread thread;

  void read() {
    reading = true;
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      reading = false;
      std::unique_lock lock(mu);
      if (ec) {
        // Beast reports error::closed once the peer's close frame was received; a reset, a plain
        // end of stream or a local close gives another error. No new read is started after either.
        end = ec == websocket::error::closed ? WsEndKind::CloseFrame : WsEndKind::TcpClosed;
        if (end == WsEndKind::CloseFrame) {
          closeCode = static_cast<std::uint16_t>(ws.reason().code);
          closeReason = ws.reason().reason.c_str();
        }
        cv.notify_all();
        return;
      }
      messages.push_back(
          WsMessage{beast::buffers_to_string(buffer.data()), std::chrono::steady_clock::now(), ws.got_binary()});
      // async_read appends to the buffer, so without this the next message would begin with the
      // bytes of this one.
      buffer.consume(buffer.size());
      cv.notify_all();
      // The read pending when Pause was called still completes, so one more message can arrive
      // after it.
      if (!paused) {
        lock.unlock();
        read();
      }
    });
  }

  // async_write does not copy the text, so it stays at the front of the queue until the handler
  // runs; push_back on a deque leaves that element in place. After an error the rest stays queued
  // and counted in unsent.
  void write() {
    ws.async_write(asio::buffer(outgoing.front()), [this](beast::error_code ec, std::size_t) {
      unsent -= outgoing.front().size();
      outgoing.pop_front();
      if (!ec && !outgoing.empty()) write();
    });
  }
};

WsClient::WsClient(unsigned short port, const std::string& target, const std::map<std::string, std::string>& headers)
    : impl_(std::make_unique<Impl>()) {
  auto& ws = impl_->ws;
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Must be set before the handshake, as the headers travel in the upgrade request.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  beast::error_code ec;
  ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  if (ec == websocket::error::upgrade_declined) throw WsRefused(res.result_int(), res.body());
  if (ec) throw std::runtime_error("websocket handshake: " + ec.message());
  ws.text(true);
  // Accepts messages of up to 1 GiB.
  ws.read_message_max(1u << 30);
  impl_->read();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

WsClient::~WsClient() {
  // Closing the socket makes the pending read finish with an error, and releasing the work guard
  // lets io.run() return once no handler is left; without either, join would wait on.
  asio::post(impl_->io, [this] {
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
    impl_->work.reset();
  });
  impl_->thread.join();
}

std::size_t WsClient::Unsent() const { return impl_->unsent.load(); }

void WsClient::Send(const std::string& text) {
  // Counted before the post, so Unsent includes the text as soon as Send returns.
  impl_->unsent += text.size();
  asio::post(impl_->io, [this, text] {
    impl_->outgoing.push_back(text);
    // A size of 1 means no write is under way. Sending A then B quickly starts A at once; B finds
    // a size of 2 and is started by A's completion handler.
    if (impl_->outgoing.size() == 1) impl_->write();
  });
}

void WsClient::Close(std::uint16_t code) {
  asio::post(impl_->io, [this, code] {
    websocket::close_reason reason;
    // A default close_reason carries no status, which gives the frame without one.
    if (code != 0) reason.code = code;
    impl_->ws.async_close(reason, [](beast::error_code) {});
  });
}

void WsClient::CloseAndDrop(std::uint16_t code, bool reset) {
  // A masked close frame written straight to the socket (mask 0: the
  // payload goes as it is).
  std::string frame = {'\x88', static_cast<char>(0x80 | (code ? 2 : 0)), 0, 0, 0, 0};
  if (code) frame += {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  dropAfter(std::move(frame), reset);
}

void WsClient::Drop() { dropAfter("", true); }

// Waits until the io thread is done, which is why bytes and done can be captured by reference.
// Calling it on the io thread itself would wait forever. Errors are ignored so that the socket is
// closed in any case.
void WsClient::dropAfter(std::string bytes, bool reset) {
  std::promise<void> done;
  asio::post(impl_->io, [this, &bytes, reset, &done] {
    auto& sock = beast::get_lowest_layer(impl_->ws).socket();
    beast::error_code ec;
    if (!bytes.empty()) asio::write(sock, asio::buffer(bytes), ec);
    // Lingering for 0 seconds makes close send a reset instead of a FIN.
    if (reset) sock.set_option(asio::socket_base::linger(true, 0), ec);
    if (!reset) sock.shutdown(tcp::socket::shutdown_send, ec);
    sock.close(ec);
    done.set_value();
  });
  done.get_future().wait();
}

std::optional<WsMessage> WsClient::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // The end of the connection also wakes the wait, but the queue is checked first, so messages
  // received before the end are still handed out.
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->messages.empty() || impl_->end != WsEndKind::Open; });
  if (impl_->messages.empty()) return std::nullopt;
  auto m = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return m;
}

// The deadline covers all messages together, and the search runs over the joined text, so "bc" is
// found in "ab" followed by "cd".
std::string WsClient::ReadUntil(const std::string& piece, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  while (text.find(piece) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto m = Next(left);
    if (!m) break;
    text += m->Text;
  }
  return text;
}

// Returns Open when the timeout passes first.
WsEndKind WsClient::WaitEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->end != WsEndKind::Open; });
  return impl_->end;
}

void WsClient::Pause(bool paused) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->paused = paused;
  }
  if (!paused) {
    asio::post(impl_->io, [this] {
      std::unique_lock lock(impl_->mu);
      const bool open = impl_->end == WsEndKind::Open;
      lock.unlock();
      // After a quick pause and resume the earlier read is still pending and goes on by itself;
      // starting a second one would break the one-read rule.
      if (open && !impl_->reading) impl_->read();
    });
  }
}

std::optional<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
  auto m = Next(timeout);
  if (!m) return std::nullopt;
  return std::move(m->Text);
}

bool WsClient::Ended() const {
  std::lock_guard lock(impl_->mu);
  return impl_->end != WsEndKind::Open;
}

bool WsClient::GotCloseFrame() const {
  std::lock_guard lock(impl_->mu);
  return impl_->end == WsEndKind::CloseFrame;
}

// Stays 0 until a close frame has been read, so wait with WaitEnd first.
std::uint16_t WsClient::CloseCode() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closeCode;
}

std::string WsClient::CloseReason() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closeReason;
}

}  // namespace testsupport
