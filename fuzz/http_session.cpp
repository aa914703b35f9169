// Whatever a client sends, through the real listener: one server runs in this
// process on 127.0.0.1 with a route of every kind (plain, buffered JSON body,
// multipart, refused before its body, streamed answer, WebSocket echo). Each
// input is written on a fresh connection whose sending side is then closed;
// the server must answer what it can and close the connection within a few
// seconds. A crash, a sanitizer report or a connection left hanging is a
// finding.
#include "base/httpx/engine.hpp"
#include "base/httpx/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace {

// How long a connection may stay open after the client has sent everything.
constexpr auto kCloseWithin = std::chrono::seconds(5);

/// A streamed answer of n bytes without a known size (sent chunked).
class CountSource : public httpx::BodySource {
 public:
  explicit CountSource(std::size_t n) : left_(n) {}
  std::optional<std::uint64_t> Size() const override { return std::nullopt; }
  std::size_t Read(char* out, std::size_t n) override {
    n = std::min(n, left_);
    std::memset(out, 'x', n);
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_;
};

void Routes(httpx::Engine& e) {
  e.Handle("GET", "/api/list", [](httpx::HttpCtx& c) { c.Write(200, "application/json", "[1,2,3]"); });
  e.Handle("POST", "/api/bind", [](httpx::HttpCtx& c) {
    c.Write(200, "text/plain", std::to_string(c.Req().Body.size()));
  });
  e.Handle("POST", "/api/upload", [](httpx::HttpCtx& c) {
    const auto& f = *c.Req().Form;
    c.Write(200, "text/plain", f.Error + " " + std::to_string(f.Fields.size()) + " " + std::to_string(f.Files.size()));
  }, httpx::RouteOptions{httpx::BodyMode::Multipart, {}});
  e.Handle("POST", "/api/closed", [](httpx::HttpCtx& c) { c.Write(200, "text/plain", "refused"); },
           httpx::RouteOptions{httpx::BodyMode::Buffered, [](httpx::HttpCtx&) { return false; }});
  e.Handle("GET", "/api/stream/:n", [](httpx::HttpCtx& c) {
    c.Res().Status = 200;
    c.Res().Source = std::make_shared<CountSource>(std::strtoul(c.Param("n").c_str(), nullptr, 10) % (1u << 20));
  });
  e.Handle("GET", "/api/ws", [](httpx::HttpCtx& c) {
    auto ws = c.UpgradeWebSocket(httpx::WsSettings{});
    if (!ws) return;
    std::weak_ptr<httpx::WsConn> weak = ws;
    ws->Start([weak](std::string m) {
      auto w = weak.lock();
      if (!w) return;
      if (m == "close") return w->Close(4000, "done");
      if (m == "hard") return w->CloseHard();
      w->SendText(std::move(m));
    }, [](const httpx::WsEnd&) {});
  });
}

std::uint16_t StartServer() {
  static httpx::Engine engine(httpx::Mode::Release);
  Routes(engine);
  static httpx::ServerOptions opts;
  opts.Address = "127.0.0.1";
  opts.ReadTimeout = std::chrono::seconds(2);
  opts.IoThreads = 2;
  opts.Workers = 4;
  opts.MaxBodyBytes = 1u << 20;
  std::promise<std::uint16_t> port;
  opts.OnListening = [&port](std::uint16_t p, std::function<void()>) { port.set_value(p); };
  std::thread([] { httpx::ListenAndServe(engine, opts); }).detach();
  return port.get_future().get();
}

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0) {
    std::perror("socket");
    std::abort();
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // libFuzzer's timer signal may interrupt the call; the connection goes
    // on being made and its outcome is read once the socket is writable.
    int error = errno;
    if (error == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    }
    if (error != 0) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(error));
      std::abort();
    }
  }
  return fd;
}

/// Sends data while reading whatever comes back (so that answers to
/// pipelined requests never block the server), then closes the sending side
/// and reads until the server closes. False when it does not close in time.
bool Exchange(int fd, const std::uint8_t* data, std::size_t size) {
  const auto deadline = std::chrono::steady_clock::now() + kCloseWithin;
  std::size_t sent = 0;
  bool halfClosed = false;
  char sink[64 * 1024];
  while (std::chrono::steady_clock::now() < deadline) {
    if (sent == size && !halfClosed) {
      ::shutdown(fd, SHUT_WR);
      halfClosed = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const auto n = ::recv(fd, sink, sizeof sink, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;  // closed or reset: the server is done with it
    }
    if (!halfClosed && (p.revents & POLLOUT)) {
      const auto n = ::send(fd, data + sent, std::min<std::size_t>(size - sent, 16 * 1024), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return true;  // the server closed while the client was still sending
      sent += static_cast<std::size_t>(n);
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint16_t port = StartServer();
  const int fd = Connect(port);
  const bool closed = Exchange(fd, data, size);
  ::close(fd);
  if (!closed) {
    std::fprintf(stderr, "connection still open %lld s after the client's end\n",
                 static_cast<long long>(kCloseWithin.count()));
    std::abort();
  }
  return 0;
}
