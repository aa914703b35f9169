// Many clients at once through the listener, the request runner, the
// permission check and the code registry, in one process (also run under
// ThreadSanitizer).
#include "base/config/config.hpp"
#include "base/ctx/permission_handler.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/ctx/token.hpp"
#include "base/global/global.hpp"
#include "base/httpx/engine.hpp"
#include "base/httpx/server.hpp"
#include "tests/support/http_client.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

// Serves a login route and a permission-guarded route from a background thread and drives both
// from sixteen client threads. Each client signs in under its own id, which saves that id's
// permission code before the token goes out, then alternates calls with and without the token. The
// configuration, permission error and interceptor are process-wide, so they are set up before the
// server thread starts.
TEST(HttpConcurrency, ManyClientsThroughRunnerAndPermissionCheck) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Server = config::Server{};
  cfg->Server->JwtKey = "concurrency-key";
  global::Config = cfg;
  ctx::InitPermissionError();
  ctx::UseBeforeHandlerInterceptor(ctx::PermissionHandler);

  std::atomic<int> handled{0};
  httpx::Engine engine(httpx::Mode::Release);
  const auto perm = ctx::NewPermission("c:run");
  const auto api = engine.Group("/api");
  api.POST("login/:id", [](httpx::HttpCtx& g) {
    auto rc = ctx::NewReqCtx(g);
    rc.WithNeedToken(false).Handle([](ctx::ReqCtx& rc) {
      const auto id = static_cast<std::uint64_t>(std::stoull(rc.HttpCtx->Param("id")));
      ctx::SavePermissionCodes(id, {"c:run"});
      rc.ResData = ctx::CreateToken(id, "u" + std::to_string(id));
    });
  });
  api.GET("run", [&, perm](httpx::HttpCtx& g) {
    auto rc = ctx::NewReqCtx(g);
    rc.WithRequiredPermission(perm).Handle([&](ctx::ReqCtx& rc) {
      // Counts just the calls that passed the check; an anonymous call getting this far would push
      // the total past the expected one.
      ++handled;
      rc.ResData = rc.LoginAccount->Username;
    });
  });

  // Hands the port and the stop function from the server's thread to the test, which blocks on the
  // future until the listener is up.
  std::promise<std::pair<std::uint16_t, std::function<void()>>> started;
  httpx::ServerOptions opts;
  opts.Address = "127.0.0.1";
  opts.Workers = 8;
  opts.OnListening = [&](std::uint16_t port, std::function<void()> stop) { started.set_value({port, stop}); };
  std::thread server([&] { httpx::ListenAndServe(engine, opts); });
  auto [port, stop] = started.get_future().get();

  constexpr int kClients = 16, kCalls = 20;
  std::vector<std::thread> clients;
  std::atomic<int> ok{0}, refused{0};
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c, port = port] {
      const auto login = testsupport::HttpCall(port, "POST", "/api/login/" + std::to_string(c + 1));
      const auto token = std::string(boost::json::parse(login.Body).at("data").as_string());
      for (int i = 0; i < kCalls; ++i) {
        const auto res = testsupport::HttpCall(port, "GET", "/api/run", "", {{"Authorization", token}});
        // The name must be this client's own, so an answer mixed up between concurrent requests is
        // not counted.
        if (res.Body == R"({"code":200,"msg":"success","data":"u)" + std::to_string(c + 1) + R"("})") ++ok;
        const auto anon = testsupport::HttpCall(port, "GET", "/api/run");
        if (anon.Body == R"({"code":501,"msg":"token error","data":null})") ++refused;
      }
    });
  for (auto& t : clients) t.join();
  // Stopping comes after the clients are joined, or calls still under way could fail.
  stop();
  server.join();
  // 16 clients with 20 rounds each make 320 for each counter.
  EXPECT_EQ(ok.load(), kClients * kCalls);
  EXPECT_EQ(refused.load(), kClients * kCalls);
  EXPECT_EQ(handled.load(), kClients * kCalls);
}

}  // namespace
