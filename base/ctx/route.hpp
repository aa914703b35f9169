#pragma once
// Registering one route of an API object through the request runner.
#include "base/ctx/log_info.hpp"
#include "base/ctx/permission.hpp"
#include "base/ctx/permission_handler.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/httpx/engine.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace routers {

/// What a route demands and logs; made once at registration and shared by
/// all its requests.
struct RouteSettings {
  std::shared_ptr<const ctx::LogInfo> Log;                // null: not logged
  std::shared_ptr<const ctx::Permission> RequiredPermission;  // null: a valid token suffices
  bool Open = false;                                      // no token needed
  httpx::BodyMode Body = httpx::BodyMode::Buffered;
  /// The function never blocks: it runs on the connection's strand
  /// (httpx::RouteOptions::Inline) when the route is not logged and the
  /// permission registry never waits, else on a worker as every route.
  bool Inline = false;
  /// A multipart route's taker of file parts as they arrive
  /// (httpx::RouteOptions::TakePart); empty: they are spooled.
  httpx::PartTaker TakePart = {};
};

/// A request context for g with what settings demand and log.
inline ctx::ReqCtx NewRouteCtx(httpx::HttpCtx& g, const RouteSettings& settings) {
  auto rc = ctx::NewReqCtx(g);
  if (settings.Open) rc.WithNeedToken(false);
  if (settings.Log) rc.WithLog(settings.Log);
  if (settings.RequiredPermission) rc.WithRequiredPermission(settings.RequiredPermission);
  return rc;
}

/// Registers method + path to run (api->*fn) in a new ReqCtx with settings;
/// fn is a member function of Api taking the ReqCtx. The token check also
/// runs as soon as the header has arrived, so that a refused request is
/// answered without its body being read.
template <class Api, class Fn>
void Route(const httpx::RouterGroup& group, std::string_view method, std::string_view path,
           std::shared_ptr<Api> api, Fn fn, RouteSettings settings = {}) {
  httpx::RouteOptions options;
  options.Body = settings.Body;
  options.Demands = settings.Open ? "open"
                    : settings.RequiredPermission && !settings.RequiredPermission->Code.empty()
                        ? "code " + settings.RequiredPermission->Code
                        : "token";
  options.Inline = settings.Inline && !settings.Log && !ctx::permissionCodeRegistry().Waits();
  options.TakePart = settings.TakePart;
  options.Admit = [settings](httpx::HttpCtx& g) {
    auto rc = NewRouteCtx(g, settings);
    return ctx::Admitted(rc);
  };
  group.Handle(method, path, [api = std::move(api), fn, settings = std::move(settings)](httpx::HttpCtx& g) {
    NewRouteCtx(g, settings).Handle([&](ctx::ReqCtx& c) { std::invoke(fn, *api, c); });
  }, options);
}

}  // namespace routers
