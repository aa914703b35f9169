// The request spine over real HTTP: envelopes and statuses, request reading,
// 404, cross-origin handling, static content and connection handling.
#include "base/httpx/http_date.hpp"
#include "tests/support/suite_fixtures.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <future>
#include <map>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::ConsoleOptions;
using testsupport::ConsoleServer;

namespace {

// Sends requests to a running console server and compares status, body, headers and log text with
// exact expectations. The tests on the suite class share one server through the static server_;
// tests that need other settings, such as a single worker, cors or static folders, start their own
// from a ConsoleOptions and a YAML fragment. Call performs a whole HTTP exchange, while Connect
// gives a raw socket for half a request, an idle connection or an answer left unread. Tests of
// static content write their files to a temporary folder first and then point the server at it.
class HttpSpine : public testsupport::ConsoleSuite<HttpSpine> {
 public:
  static ConsoleOptions Options() {
    ConsoleOptions o;
    // The two leading spaces matter: the fragment is nested YAML, and without them the key would
    // land at the top level. TricklingAndIdleClientsAreCutOff relies on this short timeout ending
    // before its own 10 second receive timeout.
    o.ExtraServerYaml = "  read-timeout: 1\n";
    return o;
  }
};

/// Every way a business function can end, and what the client receives.
TEST_F(HttpSpine, EnvelopesAndStatuses) {
  // Business errors keep HTTP status 200 and put their code in the envelope; here only an
  // undecodable body (400) and an unmatched route (404) change the status. The rows also pin that
  // field names match in any case (USERNAME fills username), that unknown fields are ignored, that
  // an empty pageNum= falls back to 1, and that path value -3 passes while 0 and x are refused
  // alike.
  struct Row {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* expect;
  } rows[] = {
      {"GET", "/api/test/list", "", 200, R"({"code":200,"msg":"success","data":[1,2,3]})"},
      {"GET", "/api/test/null", "", 200, R"({"code":200,"msg":"success","data":null})"},
      {"GET", "/api/test/biz", "", 200, R"({"code":400,"msg":"名称不能为空","data":null})"},
      {"GET", "/api/test/fail", "", 200, R"({"code":500,"msg":"server error","data":null})"},
      {"GET", "/api/test/text", "", 200, R"({"code":500,"msg":"server error","data":null})"},
      {"GET", "/api/test/other", "", 200, ""},
      {"POST", "/api/test/bind", "", 400, R"({"code":400,"msg":"EOF","data":null})"},
      {"POST", "/api/test/bind", R"({"USERNAME":"alice","age":3,"extra":true,"ids":[1,2]})", 200,
       R"({"code":200,"msg":"success","data":{"username":"alice","age":3,"ids":[1,2]}})"},
      {"GET", "/api/test/page", "", 200, R"({"code":200,"msg":"success","data":{"pageNum":1,"pageSize":10}})"},
      {"GET", "/api/test/page?pageNum=&pageSize=20", "", 200,
       R"({"code":200,"msg":"success","data":{"pageNum":1,"pageSize":20}})"},
      {"GET", "/api/test/page?pageSize=abc", "", 200, R"({"code":400,"msg":"query param not int","data":null})"},
      {"GET", "/api/test/path/0", "", 200, R"({"code":400,"msg":"id不存在","data":null})"},
      {"GET", "/api/test/path/x", "", 200, R"({"code":400,"msg":"id不存在","data":null})"},
      {"GET", "/api/test/path/-3", "", 200, R"({"code":200,"msg":"success","data":-3})"},
      {"GET", "/api/nothing", "", 404, "404 page not found"},
      {"OPTIONS", "/api/test/list", "", 404, "404 page not found"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target + " " + r.body);
    const auto res = server_->Call(r.method, r.target, r.body);
    EXPECT_EQ(res.Status, r.status);
    EXPECT_EQ(res.Body, r.expect);
    // The row for /api/test/other ends with 200 and no body, so it has no JSON content type to
    // check; the 400 and 404 rows are left out as well.
    if (res.Status == 200 && !res.Body.empty()) {
      EXPECT_EQ(res.Header.at("content-type"), "application/json; charset=utf-8");
    }
    // Cors is not switched on for this suite, which is also why the OPTIONS row gets 404 instead
    // of a preflight answer.
    EXPECT_EQ(res.Header.count("access-control-allow-origin"), 0u);
  }
}

/// Bodies that do not decode answer 400 with the decoder's text.
TEST_F(HttpSpine, UndecodableBodiesAnswer400) {
  // In order: no JSON at all, a string for a number, a string for a list, and a list cut short.
  for (const char* body : {"not json", R"({"age":"three"})", R"({"ids":"1"})", "[1,2"}) {
    SCOPED_TRACE(body);
    const auto res = server_->Call("POST", "/api/test/bind", body);
    EXPECT_EQ(res.Status, 400);
    // regex_match has to cover the whole body, so the message must be non-empty and nothing may
    // follow the envelope; the decoder's wording itself is left open.
    EXPECT_TRUE(std::regex_match(res.Body, std::regex(R"(\{"code":400,"msg":".+","data":null\})"))) << res.Body;
  }
}

// The body is compared in full, so a JSON envelope written after the file would fail the test.
TEST_F(HttpSpine, DownloadAnswersOnlyTheFile) {
  const auto res = server_->Call("GET", "/api/test/download");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, "file body");
  EXPECT_EQ(res.Header.at("content-type"), "application/octet-stream");
  // The name is quoted, its quotes replaced and the exact name percent-encoded.
  EXPECT_EQ(res.Header.at("content-disposition"),
            "attachment; filename=\"my _report_.txt\"; filename*=UTF-8''my%20%22report%22.txt");
}

/// Failures are logged on the program logger; the client never sees their text.
TEST_F(HttpSpine, FailuresAreLoggedNotShown) {
  const auto res = server_->Call("GET", "/api/test/text");
  EXPECT_EQ(res.Body.find("bare text"), std::string::npos);
  // The text stops before the line number, so edits to request.cpp do not break the check.
  EXPECT_TRUE(server_->WaitForLog("[ERROR] [base/httpx/request.cpp:"));
  EXPECT_TRUE(server_->WaitForLog(" : bare text failure\n"));
  server_->Call("GET", "/api/test/page?pageSize=abc");
  // The client gets "query param not int" and nothing more; the colon and space after it here show
  // that the log line goes on with the cause.
  EXPECT_TRUE(server_->WaitForLog(" : query param not int: "));
}

/// A handler that blocks does not hold up other clients.
TEST_F(HttpSpine, SlowHandlerDoesNotStallOthers) {
  // The launch policy is needed: a deferred call would not start until get(), and nothing would be
  // blocking the server in the meantime.
  auto slow = std::async(std::launch::async, [] { return server_->Call("GET", "/api/test/sleep?ms=3000"); });
  // Gives the slow request time to reach its handler before the others are sent.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(server_->Call("GET", "/api/test/list").Status, 200);
  // A zero wait only polls the future. The twenty calls have about 2800 ms (3000 less the 200
  // slept) to finish; had they queued behind the slow handler, it would be ready by now.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the slow call should still be running";
  EXPECT_EQ(slow.get().Body, R"({"code":200,"msg":"success","data":"slept"})");
}

// Opens a blocking TCP connection to the local server and returns its descriptor, which the caller
// closes. A failed connect is recorded as a test failure but the descriptor is still returned,
// since ASSERT macros cannot be used in a function that returns a value.
int Connect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Ten seconds per recv. A timeout makes recv return -1, not 0, so callers that expect 0 can tell
  // a closed connection from a server that stays silent.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

/// A client that sends half a request header, or idles on keep-alive, is cut
/// off after the read timeout while others are served.
TEST_F(HttpSpine, TricklingAndIdleClientsAreCutOff) {
  const int trickle = Connect(server_->Port());
  // 27 bytes of request line, 2 of line break and the 2 letters "Ho" make 31; the header stops
  // inside a name, so the request is never complete.
  ASSERT_EQ(::send(trickle, "GET /api/test/list HTTP/1.1\r\nHo", 31, 0), 31);
  EXPECT_EQ(server_->Call("GET", "/api/test/list").Status, 200);
  char buf[512];
  // A first recv of 0 also means that no answer was sent before the close.
  EXPECT_EQ(::recv(trickle, buf, sizeof buf, 0), 0) << "the server should close the connection";
  ::close(trickle);

  const int idle = Connect(server_->Port());
  const std::string req = "GET /api/test/list HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(idle, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string got;
  ssize_t n;
  // The answer may come in pieces. It has to be read to the end of its JSON, or the leftover bytes
  // would make the recv that expects the close return more than 0.
  while (got.find("\"data\":[1,2,3]}") == std::string::npos && (n = ::recv(idle, buf, sizeof buf, 0)) > 0)
    got.append(buf, static_cast<std::size_t>(n));
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(::recv(idle, buf, sizeof buf, 0), 0) << "an idle keep-alive connection should be closed";
  ::close(idle);
}

TEST_F(HttpSpine, LargeBodiesAreAccepted) {
  // 20 << 20 is 20971520 bytes; the name travels both ways, so the large request and the equally
  // large answer are both covered.
  const std::string name(20 << 20, 'a');
  const auto res = server_->Call("POST", "/api/test/bind", R"({"username":")" + name + R"("})");
  EXPECT_EQ(res.Status, 200);
  // age and ids were not sent and come back as 0 and an empty list.
  EXPECT_EQ(res.Body, R"({"code":200,"msg":"success","data":{"username":")" + name + R"(","age":0,"ids":[]}})");
}

/// An answer larger than the socket takes at once, to a client that does not
/// read it yet, does not hold the worker that produced it: with a single
/// worker, other requests are served meanwhile, and the answer arrives whole.
TEST(HttpWrites, UnreadLargeAnswerDoesNotHoldTheWorker) {
  ConsoleOptions o;
  o.ExtraServerYaml = "  worker-threads: 1\n";
  ConsoleServer server("http_writes", o);
  const std::string name(8 << 20, 'b');
  const std::string body = R"({"username":")" + name + R"("})";
  // The handler echoes the name, so the answer is a little longer than the 8 MiB request body.
  const std::string want = R"({"code":200,"msg":"success","data":{"username":")" + name + R"(","age":0,"ids":[]}})";
  const int fd = Connect(server.Port());
  const std::string head = "POST /api/test/bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string req = head + body;
  // send may take only part of the data, so the loop goes on from the first unsent byte; an error
  // or a closed connection ends the test.
  for (std::size_t sent = 0; sent < req.size();) {
    const auto n = ::send(fd, req.data() + sent, req.size() - sent, 0);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
  std::this_thread::sleep_for(300ms);  // the answer is being written, the client reads nothing yet
  // The large answer is not read until this loop is over, so a lone worker stuck in writing it
  // could not serve these calls.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(server.Call("GET", "/api/test/list").Status, 200);
  std::string got;
  char buf[65536];
  ssize_t n;
  // The text can match only once the whole envelope is in; a closed connection or the receive
  // timeout ends the loop too.
  while (got.find(want) == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos);
  // Everything after the blank line (4 bytes, hence the 4) must be exactly as long as the
  // envelope, with no extra bytes around it.
  EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, want.size());
}

/// With cors on, preflights answer 204 with the five headers and every /api
/// answer carries them, but static files do not.
TEST(HttpCors, PreflightAndHeaders) {
  ConsoleOptions o;
  o.Cors = true;
  testsupport::TempDir www("kv-www");
  www.Write("index.html", "<h1>console</h1>");
  www.Write("favicon.ico", "ico");
  www.Write("other.txt", "other");
  // static maps a URL prefix to a folder and static-file one URL to one file, whose name may
  // differ: /other serves other.txt.
  o.ExtraServerYaml = "  static:\n    - relative-path: /ui\n      root: " + www.Path() +
                      "\n  static-file:\n    - relative-path: /favicon.ico\n      filepath: " + www.Path() +
                      "/favicon.ico\n    - relative-path: /other\n      filepath: " + www.Path() + "/other.txt\n";
  ConsoleServer server("cors", o);
  // Sent without a token: the preflight is answered all the same.
  const auto pre = server.Call("OPTIONS", "/api/sys/accounts");
  EXPECT_EQ(pre.Status, 204);
  EXPECT_TRUE(pre.Body.empty());
  EXPECT_EQ(pre.Header.at("access-control-allow-origin"), "*");
  EXPECT_EQ(pre.Header.at("access-control-allow-methods"), "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
  EXPECT_EQ(pre.Header.at("access-control-allow-headers"), "*");
  EXPECT_EQ(pre.Header.at("access-control-allow-credentials"), "true");
  EXPECT_EQ(pre.Header.at("access-control-expose-headers"),
            "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Cache-Control, "
            "Content-Language, Content-Type");
  // A success, a business error and a path without a route: the header must not depend on how the
  // request ends.
  for (const char* target : {"/api/test/list", "/api/test/biz", "/api/none"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(server.Call("GET", target).Header.count("access-control-allow-origin"), 1u);
  }
  // The last three rows spell a step above the root plainly, with encoded dots, and with an
  // encoded slash as well; each gets the same 404 as an unknown route.
  struct Row {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } rows[] = {
      {"GET", "/ui/", 200, "<h1>console</h1>"},
      {"GET", "/ui/index.html", 200, "<h1>console</h1>"},
      {"HEAD", "/ui/index.html", 200, ""},
      {"GET", "/favicon.ico", 200, "ico"},
      {"GET", "/other", 200, "other"},
      {"GET", "/ui/../config.yml", 404, "404 page not found"},
      {"GET", "/ui/%2e%2e/config.yml", 404, "404 page not found"},
      {"GET", "/ui/%2E%2E%2Fconfig.yml", 404, "404 page not found"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    const auto res = server.Call(r.method, r.target);
    EXPECT_EQ(res.Status, r.status);
    EXPECT_EQ(res.Body, r.body);
    if (r.status == 200) {
      EXPECT_EQ(res.Header.count("access-control-allow-origin"), 0u);
    }
  }
  // "<h1>console</h1>" is 4 + 7 + 5 = 16 bytes: HEAD reports the length GET would send, although
  // its body is empty.
  EXPECT_EQ(server.Call("HEAD", "/ui/index.html").Header.at("content-length"), "16");
}

/// A file with a gzip twin beside it goes out compressed to clients that
/// accept gzip and plain to the others; the twin is also reachable by name.
TEST(HttpStatic, PrecompressedTwin) {
  testsupport::TempDir www("kv-gz");
  www.Write("app.js", "console.log('plain')");
  // The explicit length keeps the zero byte, at which a plain C string would end after three
  // bytes: 4 leading bytes and 10 of text make 14. The content differs from app.js on purpose, so
  // the body shows which file was served.
  const std::string gz("\x1f\x8b\x08\x00twin-bytes", 14);
  www.Write("app.js.gz", gz);
  www.Write("solo.css", "body{}");
  ConsoleOptions o;
  o.ExtraServerYaml = "  static:\n    - relative-path: /\n      root: " + www.Path() + "\n";
  ConsoleServer server("gz", o);
  // q=0 refuses gzip although the word is present. Vary goes with every answer for app.js, the
  // plain ones too, because the choice depends on the request header; solo.css has no twin and so
  // no Vary.
  struct Row {
    const char* target;
    const char* acceptEncoding;
    std::string body;
    const char* encoding;  // nullptr: no Content-Encoding
    bool vary;
  } rows[] = {
      {"/app.js", "gzip, deflate, br", gz, "gzip", true},
      {"/app.js", "br", "console.log('plain')", nullptr, true},
      {"/app.js", "gzip;q=0", "console.log('plain')", nullptr, true},
      {"/app.js", nullptr, "console.log('plain')", nullptr, true},
      {"/solo.css", "gzip", "body{}", nullptr, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.target) + " " + (r.acceptEncoding ? r.acceptEncoding : "-"));
    std::map<std::string, std::string> headers;
    // A null entry sends no Accept-Encoding at all, which is a different case from an empty value.
    if (r.acceptEncoding) headers["Accept-Encoding"] = r.acceptEncoding;
    const auto res = server.Call("GET", r.target, "", headers);
    EXPECT_EQ(res.Status, 200);
    EXPECT_EQ(res.Body, r.body);
    // The type is that of the plain file even when the twin is sent. Wrapping one side in
    // std::string compares text, not pointers.
    EXPECT_EQ(res.Header.at("content-type"), r.target == std::string("/app.js") ? "text/javascript; charset=utf-8"
                                                                                : "text/css; charset=utf-8");
    if (r.encoding) {
      EXPECT_EQ(res.Header.at("content-encoding"), r.encoding);
    } else {
      EXPECT_EQ(res.Header.count("content-encoding"), 0u);
    }
    EXPECT_EQ(res.Header.count("vary"), r.vary ? 1u : 0u);
  }
  const auto head = server.Call("HEAD", "/app.js", "", {{"Accept-Encoding", "gzip"}});
  // HEAD follows the same choice of file, so the length is the twin's 14 and not that of the plain
  // script.
  EXPECT_EQ(head.Header.at("content-length"), std::to_string(gz.size()));
}

/// Static answers carry their validators and caching rule: a hashed bundle
/// is immutable, the index page is checked again; a client whose copy is
/// current (by tag, or by date without a tag) gets 304 without a body, and a
/// changed file a full answer. Every answer, API ones included, is dated.
TEST(HttpStatic, CacheValidators) {
  testsupport::TempDir www("kv-cache");
  www.Write("index.html", "<p>index</p>");
  www.Write("assets/index-B2x_9aQz.js", "bundle()");
  www.Write("assets/index-B2x_9aQz.js.gz", std::string("\x1f\x8bzipped", 8));
  ConsoleOptions o;
  o.ExtraServerYaml = "  static:\n    - relative-path: /\n      root: " + www.Path() + "\n";
  ConsoleServer server("cache", o);

  const auto index = server.Call("GET", "/index.html");
  ASSERT_EQ(index.Status, 200);
  EXPECT_EQ(index.Header.at("cache-control"), "no-cache");
  // Tag and date of the first answer are the baseline for the conditional requests below.
  const auto tag = index.Header.at("etag");
  const auto modified = index.Header.at("last-modified");
  EXPECT_TRUE(std::regex_match(tag, std::regex(R"("[0-9a-f]+-[0-9a-f]+")"))) << tag;
  EXPECT_TRUE(httpx::ParseHttpDate(modified).has_value()) << modified;
  EXPECT_TRUE(httpx::ParseHttpDate(index.Header.at("date")).has_value());
  // The static root is mounted at / here, yet the /api route is still reached.
  EXPECT_TRUE(httpx::ParseHttpDate(server.Call("GET", "/api/test/list").Header.at("date")).has_value());

  const auto plain = server.Call("GET", "/assets/index-B2x_9aQz.js");
  const auto zipped = server.Call("GET", "/assets/index-B2x_9aQz.js", "", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(plain.Header.at("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(zipped.Header.at("cache-control"), "public, max-age=31536000, immutable");
  // Plain and compressed bytes are two representations of one URL; with a shared tag a cache could
  // take one for the other.
  EXPECT_NE(plain.Header.at("etag"), zipped.Header.at("etag"));

  // A date just before the file's own, standing for a client whose copy is out of date.
  const std::string earlier = httpx::FormatHttpDate(*httpx::ParseHttpDate(modified) - 1);
  // The rows cover a tag inside a list and in its weak W/ form, the * that matches whatever is
  // there, and a date that does not parse, which is ignored and gives the full answer.
  struct Row {
    const char* method;
    std::map<std::string, std::string> headers;
    int status;
  } rows[] = {
      {"GET", {{"If-None-Match", tag}}, 304},
      {"HEAD", {{"If-None-Match", tag}}, 304},
      {"GET", {{"If-None-Match", "\"other\", W/" + tag}}, 304},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"GET", {{"If-None-Match", "\"other\""}}, 200},
      {"GET", {{"If-Modified-Since", modified}}, 304},
      {"GET", {{"If-Modified-Since", earlier}}, 200},
      {"GET", {{"If-Modified-Since", "yesterday"}}, 200},
      // The tag decides when both are sent.
      {"GET", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200},
  };
  // Each row needs at least one header, because the trace line dereferences headers.begin().
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.headers.begin()->first + ": " + r.headers.begin()->second);
    const auto res = server.Call(r.method, "/index.html", "", r.headers);
    EXPECT_EQ(res.Status, r.status);
    EXPECT_EQ(res.Body, r.status == 304 || std::string(r.method) == "HEAD" ? "" : "<p>index</p>");
    // The 304 answers must repeat the tag and the caching rule too, not just the full ones.
    EXPECT_EQ(res.Header.at("etag"), tag);
    EXPECT_EQ(res.Header.at("cache-control"), "no-cache");
  }

  // The new text is 21 bytes long instead of 12. The rewrite may fall within the same second as
  // the first write, which Last-Modified cannot express, so the check goes by the tag.
  www.Write("index.html", "<p>index, changed</p>");
  const auto changed = server.Call("GET", "/index.html", "", {{"If-None-Match", tag}});
  EXPECT_EQ(changed.Status, 200);
  EXPECT_EQ(changed.Body, "<p>index, changed</p>");
  EXPECT_NE(changed.Header.at("etag"), tag);
}

/// The start-up line with and without the app section, and debug mode's
/// route listing on standard output.
TEST(HttpStartup, ListeningLine) {
  {
    // The inner scope ends this server before the second one starts.
    ConsoleOptions o;
    o.Model = "debug";
    ConsoleServer server("line1", o);
    EXPECT_TRUE(server.WaitForLog("[korvane:test]- Listening and serving HTTP on :" + std::to_string(server.Port())));
    // regex_search, because stderr holds other lines too; the earlier wait makes sure that this
    // one has arrived.
    EXPECT_TRUE(std::regex_search(server.Process().Stderr(),
                                  std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\] \[base/starter/web_server\.cpp:\d+\] : \[korvane:test\]- Listening)")));
    EXPECT_NE(server.Process().Stdout().find("/api/test/list"), std::string::npos);
  }
  ConsoleOptions o;
  o.WithApp = false;
  ConsoleServer server("line2", o);
  // Without the app section the message follows the caller's bracket directly, with no name in
  // front, and ends right after the port.
  EXPECT_TRUE(server.WaitForLog("] : Listening and serving HTTP on :" + std::to_string(server.Port()) + "\n"));
  EXPECT_EQ(server.Process().Stdout().find("/api/test/list"), std::string::npos);
}

/// With port 0 (as every test console has) the system chooses the port, and
/// the one start-up line names that port, logged once it is bound.
TEST(HttpStartup, PortZeroLineNamesTheBoundPort) {
  ConsoleServer server("line0");
  EXPECT_NE(server.Port(), 0);
  EXPECT_EQ(server.Call("GET", "/api/test/list").Status, 200);
  const auto err = server.Process().Stderr();
  const std::string line = "Listening and serving HTTP on :";
  // First and last match share a position when the line is logged once; a second one would set
  // them apart.
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
  // Looks for port 0 itself: a port such as 40000 does not match, as its last 0 does not follow
  // the colon.
  EXPECT_EQ(err.find(line + "0\n"), std::string::npos) << err;
}

// Runs the console binary on a hand-written config with a real test database, so that the mode is
// the one wrong setting; start-up must end with 2 and name the rejected value.
TEST(HttpStartup, UnknownModeStopsStartUp) {
  testsupport::TempDir dir("kv-mode");
  testsupport::TestSchema schema("mode");
  const auto& s = schema.Env();
  dir.Write("c.yml", "server:\n  model: production\n  jwt-key: k\nmysql:\n  host: " + s.Host + ":" + std::to_string(s.Port) +
                         "\n  username: " + s.User + "\n  password: " + s.Password + "\n  db-name: " + schema.Name() + "\n");
  testsupport::ServerProcess p(testsupport::ConsoleBinary(), {"-e", "c.yml"}, dir.Path());
  EXPECT_EQ(p.Wait(20s), 2);
  EXPECT_NE(p.Stderr().find("production"), std::string::npos) << p.Stderr();
}

}  // namespace
