#pragma once
// Routes, groups, engine-wide middleware and static content.
//
// A route is a method and a path pattern whose segments are literal, ":name"
// (one segment, available as a path parameter) or "*name" (the rest of the
// path). Literal segments win over parameters. Middleware installed with Use
// runs ahead of every route registered after it and ahead of the answer to
// requests that match no route.
#include "base/httpx/http_ctx.hpp"

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace httpx {

using HandlerFunc = std::function<void(HttpCtx&)>;
/// A middleware returns false when it has answered and the chain must stop.
using Middleware = std::function<bool(HttpCtx&)>;

enum class Mode { Debug, Release, Test };

/// What a route takes besides its method and path.
struct RouteOptions {
  BodyMode Body = BodyMode::Buffered;
};

/// "debug" (or empty), "release", "test"; any other value throws
/// std::invalid_argument naming it.
Mode ParseMode(std::string_view mode);

class Engine;

class RouterGroup {
 public:
  RouterGroup(Engine& engine, std::string basePath) : engine_(&engine), base_(std::move(basePath)) {}
  RouterGroup Group(std::string_view relativePath) const;
  void Handle(std::string_view method, std::string_view relativePath, HandlerFunc handler,
              RouteOptions options = {}) const;
  void GET(std::string_view p, HandlerFunc h) const { Handle("GET", p, std::move(h)); }
  void POST(std::string_view p, HandlerFunc h) const { Handle("POST", p, std::move(h)); }
  void PUT(std::string_view p, HandlerFunc h) const { Handle("PUT", p, std::move(h)); }
  void DELETE(std::string_view p, HandlerFunc h) const { Handle("DELETE", p, std::move(h)); }
  const std::string& BasePath() const { return base_; }

 private:
  Engine* engine_;
  std::string base_;
};

/// Joins a base path and a relative path with exactly one "/".
std::string JoinPaths(std::string_view base, std::string_view relative);

class Engine {
 public:
  explicit Engine(Mode mode = Mode::Debug);
  Engine(Mode mode, std::ostream& debugOut);

  Mode GetMode() const { return mode_; }
  void Use(Middleware m);
  RouterGroup Group(std::string_view relativePath) { return RouterGroup(*this, "/").Group(relativePath); }
  void Handle(std::string_view method, std::string_view path, HandlerFunc handler, RouteOptions options = {});

  /// Serves the files below root at the URL prefix (GET and HEAD).
  void Static(std::string_view relativePath, std::string root);
  /// Serves one file at the URL path (GET and HEAD).
  void StaticFile(std::string_view relativePath, std::string filepath);

  /// Routes one request and runs its middleware and handler.
  void Serve(HttpCtx& c) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    std::vector<Middleware> chain;
    HandlerFunc handler;
    RouteOptions options;
  };
  const Route* Match(std::string_view method, std::string_view path, HttpCtx* c) const;
  void debugRoute(std::string_view method, std::string_view path) const;

  Mode mode_;
  std::ostream* debugOut_;
  std::vector<Middleware> middleware_;
  std::vector<Route> routes_;
};

}  // namespace httpx
