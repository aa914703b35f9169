// Many WebSocket connections at once, with messages queued both from the
// connection's own callbacks and from other threads (also run under
// ThreadSanitizer).
#include "base/httpx/engine.hpp"
#include "base/httpx/server.hpp"
#include "tests/support/ws_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

// Runs a WebSocket echo server inside the test process and lets twelve clients talk to it at once.
// For each connection, messages are queued from three places: the message callback, a detached
// thread and a function handed to Post. Each client checks that every stream arrives complete and
// in its own order, however the streams interleave.
TEST(HttpWsConcurrency, EchoesFromCallbacksAndOtherThreads) {
  httpx::Engine engine(httpx::Mode::Release);
  std::atomic<int> ended{0};
  engine.Handle("GET", "/ws", [&](httpx::HttpCtx& g) {
    auto ws = g.UpgradeWebSocket(httpx::WsSettings{});
    if (!ws) return;
    // Weak, so that the message callback does not itself keep the connection alive.
    std::weak_ptr<httpx::WsConn> weak = ws;
    ws->Start([weak](std::string m) {
      if (auto w = weak.lock()) w->SendText("echo " + m);
    }, [&](const httpx::WsEnd&) { ++ended; });
    // Queued from another thread while the read loop runs.
    std::thread([ws] {
      std::size_t seen = 0;
      for (int i = 0; i < 20; ++i) {
        ws->SendText("hi " + std::to_string(i));
        // All echoes and greetings together are about 400 bytes, so a reading of 65536 or more
        // means a wrong count.
        seen = std::max(seen, ws->Queued());
      }
      ws->Post([ws, seen] { ws->SendText(seen < 65536 ? "posted" : "queue miscounted"); });
    }).detach();
  });
  std::promise<std::pair<std::uint16_t, std::function<void()>>> started;
  httpx::ServerOptions opts;
  opts.Address = "127.0.0.1";
  opts.Workers = 4;
  opts.OnListening = [&](std::uint16_t port, std::function<void()> stop) { started.set_value({port, stop}); };
  std::thread server([&] { httpx::ListenAndServe(engine, opts); });
  // Blocks until the server listens, so no client connects too early.
  auto [port, stop] = started.get_future().get();

  constexpr int kClients = 12, kMessages = 40;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, port = port] {
      testsupport::WsClient ws(port, "/ws");
      for (int i = 0; i < kMessages; ++i) ws.Send("m" + std::to_string(i));
      int echoes = 0, his = 0, posted = 0;
      // 40 echoes, 20 greetings and 1 posted message make 61.
      while (echoes + his + posted < kMessages + 21) {
        const auto m = ws.Read();
        if (!m) break;
        if (*m == "echo m" + std::to_string(echoes)) {
          ++echoes;
        } else if (*m == "hi " + std::to_string(his)) {
          ++his;
        } else if (*m == "posted") {
          ++posted;
        } else {
          ADD_FAILURE() << "out of order or unknown: " << *m;
          break;
        }
      }
      if (echoes == kMessages && his == 20 && posted == 1) ++ok;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients);
  stop();
  server.join();
  // Compared after the join, when ListenAndServe has returned.
  EXPECT_EQ(ended.load(), kClients);
}

}  // namespace
