/*
 * Drives the HTTP engine in memory, without a socket. Call builds a request, parses its target,
 * passes it through Engine::Serve and hands back the context, whose response the tests read;
 * CheckRows does this for a table of requests. Echo handlers answer with their own name and the
 * bound parameters, so the body shows which route was taken. Tests that serve files create them in
 * temporary directories named by process id and remove them at the end.
 */
#include "base/httpx/engine.hpp"
#include "base/middleware/cors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

httpx::HttpCtx Call(const httpx::Engine& e, std::string method, std::string target) {
  httpx::Request req;
  req.Method = std::move(method);
  req.Target = std::move(target);
  // Parsing fills Path and Query from Target, so it has to come before the request is moved into
  // the context. EXPECT is used because a failing ASSERT returns without a value, which does not
  // compile in a function that returns one.
  EXPECT_TRUE(req.ParseTarget());
  httpx::HttpCtx c(std::move(req));
  e.Serve(c);
  return c;
}

struct Row {
  const char* method;
  const char* target;
  int status;
  const char* body;
};

void CheckRows(const httpx::Engine& e, std::initializer_list<Row> rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    auto c = Call(e, r.method, r.target);
    EXPECT_EQ(c.Res().Status, r.status);
    EXPECT_EQ(c.Res().Body, r.body);
  }
}

httpx::HandlerFunc Echo(std::string name) {
  // The name is captured by value, since the handler is called long after Echo has returned.
  return [name](httpx::HttpCtx& c) {
    std::string body = name;
    // The order is that of Params, not of the path: the read route binds machineId first, yet its
    // body lists fileId first.
    for (const auto& [k, v] : c.Params()) body += " " + k + "=" + v;
    c.Write(200, "text/plain", body);
  };
}

/// Literal segments win over parameters; parameters bind one segment; the
/// rest answers the plain-text 404.
TEST(Engine, RoutesByMethodAndPattern) {
  std::ostringstream debug;
  httpx::Engine e(httpx::Mode::Debug, debug);
  auto api = e.Group("/api");
  auto machines = api.Group("machines");
  // Group and route paths are joined with a slash where none is written, and an empty path stands
  // for the group itself, so this route is /api/machines.
  machines.GET("", Echo("list"));
  machines.GET(":machineId/top", Echo("top"));
  machines.GET(":machineId/files/:fileId/read", Echo("read"));
  machines.GET("query", Echo("literal"));
  machines.POST("", Echo("save"));

  // The query takes no part in matching, and %37 is bound as the decoded 7. A known path with an
  // unregistered method answers 404 and not 405. /api/machines/7 finds nothing because no route
  // ends at the id.
  CheckRows(e, {
      {"GET", "/api/machines", 200, "list"},
      {"POST", "/api/machines", 200, "save"},
      {"GET", "/api/machines/7/top", 200, "top machineId=7"},
      {"GET", "/api/machines/7/files/3/read?path=/etc", 200, "read fileId=3 machineId=7"},
      {"GET", "/api/machines/query", 200, "literal"},
      {"GET", "/api/machines/%37/top", 200, "top machineId=7"},
      {"DELETE", "/api/machines", 404, "404 page not found"},
      {"GET", "/api/machines/7", 404, "404 page not found"},
      {"GET", "/nothing", 404, "404 page not found"},
  });
  // Debug mode writes the registered routes to the stream given to the constructor, with their
  // parameter names as registered.
  EXPECT_NE(debug.str().find("/api/machines/:machineId/top"), std::string::npos);
}

TEST(Engine, ReleaseModePrintsNoRoutesAndUnknownModeIsRefused) {
  std::ostringstream out;
  httpx::Engine e(httpx::Mode::Release, out);
  e.Group("/api").GET("x", Echo("x"));
  EXPECT_TRUE(out.str().empty());
  // An empty mode counts as Debug, whereas an unknown word throws, with that word in the message.
  EXPECT_EQ(httpx::ParseMode(""), httpx::Mode::Debug);
  EXPECT_EQ(httpx::ParseMode("test"), httpx::Mode::Test);
  try {
    httpx::ParseMode("production");
    FAIL() << "accepted an unknown mode";
  } catch (const std::invalid_argument& err) {
    EXPECT_NE(std::string(err.what()).find("production"), std::string::npos);
  }
}

TEST(Engine, QueryParametersAreDecoded) {
  httpx::Request req;
  req.Method = "GET";
  // %5B and %5D are the brackets of params[dir]. Of a repeated name Query returns the first value.
  // The flag from GetQuery tells a parameter that is present but empty, written with or without =,
  // from one that is missing.
  req.Target = "/x?params%5Bdir%5D=%2Ftmp&a=1&a=2&empty=&flag";
  ASSERT_TRUE(req.ParseTarget());
  httpx::HttpCtx c(std::move(req));
  EXPECT_EQ(c.Query("params[dir]"), "/tmp");
  EXPECT_EQ(c.Query("a"), "1");
  EXPECT_EQ(c.GetQuery("empty"), (std::pair<std::string, bool>{"", true}));
  EXPECT_TRUE(c.GetQuery("flag").second);
  EXPECT_FALSE(c.GetQuery("missing").second);
}

/// Queries as browsers and scripts send them: raw brackets, bars and braces
/// are read as given; escapes and '+' decode as before.
TEST(Engine, LooseQueryCharactersAreReadAsGiven) {
  // Hides the Row of the enclosing namespace, which describes responses, within this test.
  struct Row {
    const char* target;
    const char* path;
    // A list of pairs and not a map, so the comparison also checks the order of the parameters.
    std::vector<std::pair<std::string, std::string>> query;
  } rows[] = {
      {"/x?params[a]=1&x=%5Bb%5D", "/x", {{"params[a]", "1"}, {"x", "[b]"}}},
      {"/x?params[dir]=/tmp", "/x", {{"params[dir]", "/tmp"}}},
      {"/x?q={a|b}&r=%7C", "/x", {{"q", "{a|b}"}, {"r", "|"}}},
      {"/x?q=a+b&s=c%20d", "/x", {{"q", "a b"}, {"s", "c d"}}},
      {"/a%20b/[c]", "/a b/[c]", {}},
      {"/x?q=\"quoted\"^`", "/x", {{"q", "\"quoted\"^`"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    httpx::Request req;
    req.Target = r.target;
    ASSERT_TRUE(req.ParseTarget());
    // Target stays as it was sent; only Path and Query hold decoded text.
    EXPECT_EQ(req.Target, r.target);
    EXPECT_EQ(req.Path, r.path);
    EXPECT_EQ(req.Query, r.query);
  }
  for (const char* bad : {"/x?a=%zz", "/x?a=%4", "x?a=1", "http://h/x"}) {
    SCOPED_TRACE(bad);
    httpx::Request req;
    req.Target = bad;
    EXPECT_FALSE(req.ParseTarget());
  }
}

/// Cors runs for routes registered after it and for unmatched paths, not for
/// the static routes registered before it.
TEST(Engine, CorsCoversLaterRoutesAndNoRoute) {
  const auto dir = fs::temp_directory_path() / ("kv-cors-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "a.txt") << "static";
  httpx::Engine e(httpx::Mode::Release);
  e.StaticFile("/a.txt", (dir / "a.txt").string());
  e.Use(middleware::Cors());
  e.Group("/api").GET("ping", Echo("pong"));

  // Only GET is registered for this path. The 204 with an empty body comes from Cors, where
  // routing alone would answer 404.
  auto pre = Call(e, "OPTIONS", "/api/ping");
  EXPECT_EQ(pre.Res().Status, 204);
  EXPECT_TRUE(pre.Res().Body.empty());
  EXPECT_EQ(pre.Res().Header["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(pre.Res().Header["Access-Control-Allow-Methods"], "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
  EXPECT_EQ(pre.Res().Header["Access-Control-Allow-Headers"], "*");
  EXPECT_EQ(pre.Res().Header["Access-Control-Allow-Credentials"], "true");
  EXPECT_EQ(pre.Res().Header["Access-Control-Expose-Headers"],
            "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Cache-Control, "
            "Content-Language, Content-Type");

  auto api = Call(e, "GET", "/api/ping");
  EXPECT_EQ(api.Res().Body, "pong");
  EXPECT_EQ(api.Res().Header.count("Access-Control-Allow-Origin"), 1u);

  auto missing = Call(e, "GET", "/api/none");
  EXPECT_EQ(missing.Res().Status, 404);
  EXPECT_EQ(missing.Res().Header.count("Access-Control-Allow-Origin"), 1u);

  auto file = Call(e, "GET", "/a.txt");
  EXPECT_EQ(file.Res().Body, "static");
  EXPECT_EQ(file.Res().Header.count("Access-Control-Allow-Origin"), 0u);
  fs::remove_all(dir);
}

// Builds a served root, www, with a secret directory beside it. Two links inside www lead to the
// secret file and to its directory, so a check of the path text alone would not be enough to pass.
class StaticDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("kv-static-" + std::to_string(::getpid()));
    // Removes what an earlier run with the same process id may have left, since creating a link
    // that already exists throws.
    fs::remove_all(base_);
    fs::create_directories(base_ / "www/sub");
    fs::create_directories(base_ / "www/empty");
    fs::create_directories(base_ / "secret");
    std::ofstream(base_ / "www/index.html") << "root index";
    std::ofstream(base_ / "www/app.js") << "js";
    std::ofstream(base_ / "www/sub/index.html") << "sub index";
    std::ofstream(base_ / "secret/key.txt") << "private";
    fs::create_symlink(base_ / "secret/key.txt", base_ / "www/link.txt");
    fs::create_directory_symlink(base_ / "secret", base_ / "www/linkdir");
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
};

TEST_F(StaticDirTest, ServesFilesAndIndexesButNothingOutsideRoot) {
  httpx::Engine e(httpx::Mode::Release);
  e.Static("/ui", (base_ / "www").string());
  // The paths with dots and those through links name a file that exists, so their 404 cannot come
  // from a missing one: /ui/sub/%2E%2E/%2E%2E/secret/key.txt climbs from www/sub to base_, where
  // secret lies. A directory without index.html answers 404 instead of a listing. For HEAD the
  // response still holds the body at this level.
  CheckRows(e, {
      {"GET", "/ui/app.js", 200, "js"},
      {"HEAD", "/ui/app.js", 200, "js"},
      {"GET", "/ui", 200, "root index"},
      {"GET", "/ui/", 200, "root index"},
      {"GET", "/ui/sub/", 200, "sub index"},
      {"GET", "/ui/empty/", 404, "404 page not found"},
      {"GET", "/ui/missing.js", 404, "404 page not found"},
      {"GET", "/ui/../secret/key.txt", 404, "404 page not found"},
      {"GET", "/ui/%2e%2e/secret/key.txt", 404, "404 page not found"},
      {"GET", "/ui/sub/%2E%2E/%2E%2E/secret/key.txt", 404, "404 page not found"},
      {"GET", "/ui/link.txt", 404, "404 page not found"},
      {"GET", "/ui/linkdir/key.txt", 404, "404 page not found"},
  });
  EXPECT_EQ(Call(e, "GET", "/ui/app.js").Res().Header["Content-Type"], "text/javascript; charset=utf-8");
}

TEST(Engine, StaticPathsWithParameterMarkersAreRefused) {
  httpx::Engine e(httpx::Mode::Release);
  // The markers : and * would turn a fixed path into a pattern. The throw comes at registration,
  // so such a path fails before any request is served.
  EXPECT_THROW(e.Static("/ui/:x", "/tmp"), std::invalid_argument);
  EXPECT_THROW(e.StaticFile("/f*", "/tmp/x"), std::invalid_argument);
}

}  // namespace
