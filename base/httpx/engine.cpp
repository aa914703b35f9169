/*
 * Keeps the route table and picks the route for each request. Handle splits a pattern into
 * segments and stores it with a copy of the middleware installed so far. Find splits the request
 * path the same way, scores the routes that fit and fills in the path parameters of the best;
 * Serve then runs that route's chain and, unless the chain stopped, its handler. Registration
 * changes routes_ without a lock and may move its elements, so it must be over before other
 * threads call Find or a found route is kept.
 */
#include "base/httpx/engine.hpp"

#include "base/httpx/static_files.hpp"

#include <fmt/format.h>

#include <iostream>
#include <stdexcept>

namespace httpx {

namespace {

// The non-empty segments of path, as views into it.
std::vector<std::string_view> PathParts(std::string_view path) {
  std::vector<std::string_view> out;
  out.reserve(8);
  std::size_t i = 0;
  // After a trailing slash i equals path.size() and the empty rest is skipped. "/a//b/" gives a
  // and b, so extra slashes do not affect matching.
  while (i <= path.size()) {
    const auto j = path.find('/', i);
    const auto end = j == std::string_view::npos ? path.size() : j;
    if (end > i) out.emplace_back(path.substr(i, end - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

std::vector<std::string> SplitPath(std::string_view path) {
  const auto parts = PathParts(path);
  // Copied into strings, since a route outlives the path text it was registered with.
  return {parts.begin(), parts.end()};
}

void NotFound(HttpCtx& c) { c.Write(404, "text/plain", "404 page not found"); }

bool RunChain(const std::vector<Middleware>& chain, HttpCtx& c) {
  for (const auto& m : chain)
    if (!m(c)) return false;
  return true;
}

}  // namespace

Mode ParseMode(std::string_view mode) {
  if (mode.empty() || mode == "debug") return Mode::Debug;
  if (mode == "release") return Mode::Release;
  if (mode == "test") return Mode::Test;
  throw std::invalid_argument(fmt::format("http mode unknown: {} (available modes: debug release test)", mode));
}

std::string JoinPaths(std::string_view base, std::string_view relative) {
  std::string out(base);
  // An empty relative path keeps the base as it is, a trailing slash included.
  if (relative.empty()) return out.empty() ? "/" : out;
  const bool baseSlash = !out.empty() && out.back() == '/';
  const bool relSlash = relative.front() == '/';
  // "/api/" with "/x" gives "/api/x", as does "/api" with "x".
  if (baseSlash && relSlash) {
    out.append(relative.substr(1));
  } else if (!baseSlash && !relSlash) {
    out += '/';
    out.append(relative);
  } else {
    out.append(relative);
  }
  return out;
}

RouterGroup RouterGroup::Group(std::string_view relativePath) const {
  return RouterGroup(*engine_, JoinPaths(base_, relativePath));
}

void RouterGroup::Handle(std::string_view method, std::string_view relativePath, HandlerFunc handler,
                         RouteOptions options) const {
  engine_->Handle(method, JoinPaths(base_, relativePath), std::move(handler), std::move(options));
}

Engine::Engine(Mode mode) : Engine(mode, std::cout) {}

// Only the address is kept, so the stream must outlive the engine.
Engine::Engine(Mode mode, std::ostream& debugOut) : mode_(mode), debugOut_(&debugOut) {}

void Engine::Use(Middleware m) { middleware_.push_back(std::move(m)); }

void Engine::debugRoute(std::string_view method, std::string_view path, std::string_view demands) const {
  if (mode_ != Mode::Debug) return;
  if (demands.empty()) {
    *debugOut_ << fmt::format("[KORVANE-debug] {:<7}{}\n", method, path) << std::flush;
  } else {
    *debugOut_ << fmt::format("[KORVANE-debug] {:<7}{}  ({})\n", method, path, demands) << std::flush;
  }
}

void Engine::Handle(std::string_view method, std::string_view path, HandlerFunc handler, RouteOptions options) {
  if (path.empty() || path.front() != '/') throw std::invalid_argument(fmt::format("path must begin with '/': {}", path));
  Route r{std::string(method), std::string(path), SplitPath(path), middleware_, std::move(handler), std::move(options)};
  // Checked before push_back, so a refused pattern leaves the table unchanged. SplitPath yields no
  // empty segment, hence front() is valid.
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    const auto& s = r.segments[i];
    if ((s.front() == ':' || s.front() == '*') && s.size() == 1)
      throw std::invalid_argument(fmt::format("wildcards must be named in path '{}'", path));
    if (s.front() == '*' && i + 1 != r.segments.size())
      throw std::invalid_argument(fmt::format("catch-all must be the last segment in path '{}'", path));
  }
  debugRoute(method, path, r.options.Demands);
  routes_.push_back(std::move(r));
}

void Engine::Static(std::string_view relativePath, std::string root) {
  // relativePath becomes part of a pattern, where these characters can mark wildcards.
  if (relativePath.find_first_of(":*") != std::string_view::npos)
    throw std::invalid_argument(fmt::format("URL parameters can not be used when serving a static folder: {}", relativePath));
  auto handler = [dir = StaticDir(std::move(root)), prefix = std::string(relativePath)](HttpCtx& c) {
    dir.Serve(c, c.Param("filepath"));
  };
  // For "/assets", a request for /assets/css/a.css gives the filepath "/css/a.css".
  const auto pattern = JoinPaths(relativePath, "/*filepath");
  Route base{"", std::string(relativePath), SplitPath(relativePath), {}, handler, {}};
  for (const char* m : {"GET", "HEAD"}) {
    debugRoute(m, pattern);
    routes_.push_back(Route{m, pattern, SplitPath(pattern), {}, handler, {}});
    base.method = m;
    routes_.push_back(base);
  }
}

void Engine::StaticFile(std::string_view relativePath, std::string filepath) {
  if (relativePath.find_first_of(":*") != std::string_view::npos)
    throw std::invalid_argument(fmt::format("URL parameters can not be used when serving a static file: {}", relativePath));
  auto handler = [file = std::move(filepath)](HttpCtx& c) { ServeFile(c, file); };
  for (const char* m : {"GET", "HEAD"}) {
    debugRoute(m, relativePath);
    routes_.push_back(Route{m, std::string(relativePath), SplitPath(relativePath), {}, handler, {}});
  }
}

const Engine::Route* Engine::Find(std::string_view method, std::string_view path,
                                  std::map<std::string, std::string>* params) const {
  const auto parts = PathParts(path);
  const Route* best = nullptr;
  // Per matched segment: 2 literal, 1 parameter, 0 catch-all; the route with
  // the greatest sequence wins. Both buffers are reused across routes.
  std::vector<unsigned char> score;
  std::vector<unsigned char> bestScore;
  score.reserve(parts.size() + 1);
  bestScore.reserve(parts.size() + 1);
  for (const auto& r : routes_) {
    // The pattern "/" has no segments, so back() needs the test before it.
    const bool catchAll = !r.segments.empty() && r.segments.back().front() == '*';
    // A catch-all needs the segments before it; any other route, all of them.
    if (catchAll ? parts.size() + 1 < r.segments.size() : parts.size() != r.segments.size()) continue;
    if (r.method != method) continue;
    score.clear();
    bool ok = true;
    for (std::size_t i = 0; i < r.segments.size() && ok; ++i) {
      const auto& s = r.segments[i];
      // With nothing left for the catch-all, i equals parts.size(), so parts[i] must not be read
      // in this branch.
      if (s.front() == '*') {
        score.push_back(0);
      } else if (s.front() == ':') {
        score.push_back(1);
      } else if (s == parts[i]) {
        score.push_back(2);
      } else {
        ok = false;
      }
    }
    if (!ok) continue;
    // The first segment that differs decides: for /files/x, the pattern /files/:name (2, 1) beats
    // /:dir/x (1, 2). On a tie the route registered first stays. Without the test of best the
    // pattern "/" could not win, as its empty score is not greater than the empty bestScore.
    if (!best || score > bestScore) {
      best = &r;
      std::swap(score, bestScore);
    }
  }
  // Filled only for the winner, so routes that lost leave no parameters behind.
  if (best && params) {
    for (std::size_t i = 0; i < best->segments.size(); ++i) {
      const auto& s = best->segments[i];
      if (s.front() == ':') {
        (*params)[s.substr(1)] = parts[i];
      } else if (s.front() == '*') {
        std::string rest;
        for (std::size_t j = i; j < parts.size(); ++j) rest.append("/").append(parts[j]);
        (*params)[s.substr(1)] = rest.empty() ? "/" : rest;
      }
    }
  }
  return best;
}

// Find fills c.Params() before the chain runs, so middleware can already read the path parameters.
void Engine::Serve(HttpCtx& c) const { Serve(c, Find(c.Req().Method, c.Req().Path, &c.Params())); }

void Engine::Serve(HttpCtx& c, const Route* r) const {
  if (!r) {
    // Without a route there is no stored chain, so the engine's current middleware runs; the 404
    // is left out when one of them has answered.
    if (RunChain(middleware_, c)) NotFound(c);
    return;
  }
  if (RunChain(r->chain, c)) r->handler(c);
}

}  // namespace httpx
