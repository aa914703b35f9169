#pragma once
// Routes, groups, engine-wide middleware and static content.
//
// A route is a method and a path pattern whose segments are literal, ":name"
// (one segment, available as a path parameter) or "*name" (the rest of the
// path). Literal segments win over parameters. Middleware installed with Use
// runs ahead of every route registered after it and ahead of the answer to
// requests that match no route; for those it runs on an I/O thread and must
// not block.
#include "base/httpx/http_ctx.hpp"

#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace httpx {

using HandlerFunc = std::function<void(HttpCtx&)>;
/// A middleware returns false when it has answered and the chain must stop.
using Middleware = std::function<bool(HttpCtx&)>;

enum class Mode { Debug, Release, Test };

/// Decides, from the request line and header alone, whether a request may
/// send its body. It runs on a worker of the work pool before any body byte
/// is read, and may wait (on a shared permission store, for instance).
using Admission = std::function<bool(HttpCtx&)>;

/// For a multipart route: offered each file part as it begins (on a worker,
/// once the admission check let the body come), with the request's header,
/// path parameters and background runner in request and the form as far as
/// it has arrived. A sink returned takes the part's bytes as they arrive (see
/// PartSink); null: the part is spooled as every other.
using PartTaker =
    std::function<std::shared_ptr<PartSink>(HttpCtx& request, const MultipartForm& soFar, const UploadedFile& part)>;

/// What a route takes besides its method and path.
struct RouteOptions {
  BodyMode Body = BodyMode::Buffered;
  /// When set and it refuses a request that has a body, the body is not read:
  /// the handler runs at once on an empty body (and gives its refusal), then
  /// the connection is closed.
  Admission Admit;
  /// The handler and the admission check never block (no database, no
  /// remote machine, no shared store): they run on the connection's strand,
  /// without the hand-off to a worker and back. A WebSocket upgrade always
  /// runs on a worker. Builds with assertions abort when an inline route
  /// blocks (MayBlock, io_thread.hpp).
  bool Inline = false;
  /// What the route demands of its caller, as the debug-mode route listing
  /// shows it ("code NAME", "token", "open"); empty when not declared.
  std::string Demands;
  PartTaker TakePart = {};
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

  struct Route {
    std::string method;
    std::string path;  // the pattern as registered, e.g. /api/machines/:machineId/files
    std::vector<std::string> segments;
    std::vector<Middleware> chain;
    HandlerFunc handler;
    RouteOptions options;
  };

  /// The route of method and path, with its path parameters put into params
  /// (when given); null when none matches.
  const Route* Find(std::string_view method, std::string_view path,
                    std::map<std::string, std::string>* params) const;
  /// Runs the middleware and handler of route, found for c's request (null:
  /// the not-found answer after the engine-wide middleware).
  void Serve(HttpCtx& c, const Route* route) const;
  /// Routes one request and runs its middleware and handler.
  void Serve(HttpCtx& c) const;

 private:
  void debugRoute(std::string_view method, std::string_view path, std::string_view demands = {}) const;

  Mode mode_;
  std::ostream* debugOut_;
  std::vector<Middleware> middleware_;
  std::vector<Route> routes_;
};

}  // namespace httpx
