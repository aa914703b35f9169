// Bodies that do not fit in memory and connections that outlive a request:
// streamed answers, spooled multipart uploads and WebSockets, over real
// sockets against the test server.
#include "tests/support/suite_fixtures.hpp"
#include "tests/support/proc_stat.hpp"
#include "tests/support/raw_conn.hpp"
#include "tests/support/ws_client.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;
using testsupport::ConsoleServer;
using testsupport::RawConn;
using testsupport::RssBytes;
using testsupport::WsClient;

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;
// What a transfer may add to the server's resident memory: far below the
// sizes moved, so that a buffered body would show.
constexpr std::uint64_t kFlatRss = 96ull << 20;

char PatternByte(std::uint64_t i) { return static_cast<char>(i % 251); }

/// Byte i of the pattern followed by at least 1 MiB more.
const char* Pattern(std::uint64_t i) {
  static const std::vector<char> table = [] {
    std::vector<char> t(251 + (1 << 20));
    for (std::size_t j = 0; j < t.size(); ++j) t[j] = PatternByte(j);
    return t;
  }();
  return table.data() + i % 251;
}

class HttpStreams : public testsupport::ConsoleSuite<HttpStreams> {
 protected:
  static std::uint64_t Rss() { return RssBytes(server_->Process().Pid()); }
};

/// Reads an answer of a known length, checking each byte against the pattern
/// and sampling the server's memory; slowFor: the first part is read in small
/// pieces with pauses. Returns the body bytes that matched.
std::uint64_t ReadPattern(RawConn& c, std::uint64_t size, std::chrono::milliseconds slowFor, std::uint64_t* maxRss,
                          pid_t pid) {
  std::string head = c.ReadUntil("\r\n\r\n", 10s);
  const auto end = head.find("\r\n\r\n");
  if (end == std::string::npos || RawConn::StatusOf(head) != 200) return 0;
  std::string first = head.substr(end + 4);
  std::uint64_t pos = 0;
  auto check = [&](const char* p, std::size_t n) {
    if (std::memcmp(p, Pattern(pos), n) != 0) return false;
    pos += n;
    return true;
  };
  if (!check(first.data(), first.size())) return pos;
  std::vector<char> buf(1 << 20);
  const auto slowUntil = std::chrono::steady_clock::now() + slowFor;
  int reads = 0;
  while (pos < size) {
    const bool slow = std::chrono::steady_clock::now() < slowUntil;
    pollfd p{c.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const auto n = ::recv(c.Fd(), buf.data(), slow ? 16 * 1024 : buf.size(), 0);
    if (n <= 0) break;
    if (!check(buf.data(), static_cast<std::size_t>(n))) break;
    if (slow) std::this_thread::sleep_for(5ms);
    if (++reads % 64 == 0) *maxRss = std::max(*maxRss, RssBytes(pid));
  }
  return pos;
}

/// 1 GiB from a generated source arrives whole at full speed, and through a
/// client that first reads slowly; the server's memory stays flat in both.
TEST_F(HttpStreams, DownloadOfAGibibyteStaysFlat) {
  for (const auto slow : {0ms, 3000ms}) {
    SCOPED_TRACE(slow.count());
    const auto before = Rss();
    RawConn c(server_->Port());
    ASSERT_TRUE(c.Connected());
    c.Send("GET /api/test/stream?size=" + std::to_string(kGiB) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::uint64_t maxRss = before;
    EXPECT_EQ(ReadPattern(c, kGiB, slow, &maxRss, server_->Process().Pid()), kGiB);
    EXPECT_LT(maxRss, before + kFlatRss) << "before " << before << ", at most " << maxRss;
  }
}

/// A source of unknown length goes out chunked; a HEAD gets the length only;
/// a source that fails cuts the transfer off instead of ending it early.
TEST_F(HttpStreams, ChunkedHeadAndFailingSources) {
  const std::uint64_t size = 5 * 1000 * 1000 + 7;
  const auto chunked = server_->Call("GET", "/api/test/stream?chunked=1&size=" + std::to_string(size));
  EXPECT_EQ(chunked.Status, 200);
  EXPECT_EQ(chunked.Header.at("transfer-encoding"), "chunked");
  ASSERT_EQ(chunked.Body.size(), size);
  for (std::uint64_t i = 0; i < size; i += 4093) ASSERT_EQ(chunked.Body[i], PatternByte(i)) << i;

  const auto head = server_->Call("HEAD", "/api/test/stream?size=12345");
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Header.at("content-length"), "12345");
  EXPECT_TRUE(head.Body.empty());

  for (const char* extra : {"", "&chunked=1"}) {
    SCOPED_TRACE(extra);
    RawConn c(server_->Port());
    c.Send(std::string("GET /api/test/stream?size=4000000&fail=1000000") + extra + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto got = c.ReadUntil("", 10s);  // until the server closes
    EXPECT_EQ(RawConn::StatusOf(got), 200);
    EXPECT_LT(got.size(), 2000000u) << "the transfer should stop where the source failed";
    if (std::string(extra).empty()) {
      EXPECT_NE(got.find("Content-Length: 4000000"), std::string::npos);
    } else {
      EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos) << "no final chunk after a failure";
    }
  }
  EXPECT_EQ(server_->Call("GET", "/api/test/list").Status, 200);
}

std::string Sha256Hex(EVP_MD_CTX* md) {
  unsigned char out[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

boost::json::object BodyJson(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return boost::json::parse(answer.substr(at + 4)).as_object();
}

/// A 1 GiB file part lands intact in a private spool file, with the form's
/// other fields; the server's memory stays flat and the spool file goes away
/// after the request.
TEST_F(HttpStreams, UploadOfAGibibyteIsSpooled) {
  const std::string boundary = "----kvBoundary7MA4YWxkTrZu0gW";
  const std::string pre = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"dir\"\r\n\r\n/srv/data\r\n--" +
                          boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n" +
                          "Content-Type: application/octet-stream\r\n\r\n";
  const std::string post = "\r\n--" + boundary + "--\r\n";
  const std::uint64_t length = pre.size() + kGiB + post.size();
  const auto before = Rss();
  RawConn c(server_->Port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("POST /api/test/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                     "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + pre));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> piece(1 << 20);
  std::uint64_t maxRss = before;
  for (std::uint64_t sent = 0; sent < kGiB; sent += piece.size()) {
    std::memcpy(piece.data(), Pattern(sent), piece.size());
    EVP_DigestUpdate(md, piece.data(), piece.size());
    ASSERT_TRUE(c.Send(std::string_view(piece.data(), piece.size())));
    if ((sent >> 20) % 64 == 0) maxRss = std::max(maxRss, Rss());
  }
  const auto want = Sha256Hex(md);
  EVP_MD_CTX_free(md);
  ASSERT_TRUE(c.Send(post));
  const auto answer = c.ReadResponse(120s);
  ASSERT_EQ(RawConn::StatusOf(answer), 200) << answer.substr(0, 300);
  const auto form = BodyJson(answer);
  EXPECT_EQ(form.at("error").as_string(), "");
  EXPECT_EQ(boost::json::serialize(form.at("fields")), R"([["dir","/srv/data"]])");
  const auto& file = form.at("files").as_array().at(0).as_object();
  EXPECT_EQ(file.at("field").as_string(), "file");
  EXPECT_EQ(file.at("name").as_string(), "big.bin");
  EXPECT_EQ(file.at("size").to_number<std::uint64_t>(), kGiB);
  EXPECT_EQ(file.at("onDisk").to_number<std::uint64_t>(), kGiB);
  EXPECT_EQ(file.at("mode").to_number<int>(), 0600);
  EXPECT_EQ(file.at("sha256").as_string(), want);
  EXPECT_LT(maxRss, before + kFlatRss) << "before " << before << ", at most " << maxRss;
  struct stat st {};
  const std::string path(file.at("path").as_string());
  for (int i = 0; i < 50 && ::stat(path.c_str(), &st) == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(::stat(path.c_str(), &st), 0) << path << " should be removed after the request";
}

/// Forms that are not well formed reach the handler with the error set.
TEST_F(HttpStreams, MalformedFormsCarryTheError) {
  struct Row {
    const char* name;
    std::string contentType;
    std::string body;
    std::string fields;  // when well formed
  } rows[] = {
      {"two fields", "multipart/form-data; boundary=b1",
       "--b1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b1\r\nContent-Disposition: form-data; "
       "name=\"b\"\r\n\r\nline\r\nbreak\r\n--b1--\r\n",
       R"([["a","1"],["b","line\r\nbreak"]])"},
      {"quoted boundary and preamble", "multipart/form-data; boundary=\"q b\"",
       "preamble\r\n--q b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n--q\r\n--q b--", R"([["x","--q"]])"},
      {"no boundary", "multipart/form-data", "--b\r\n\r\n--b--", ""},
      {"not multipart", "application/json", "{}", ""},
      {"truncated", "multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n12", ""},
      {"bad part header", "multipart/form-data; boundary=b", "--b\r\nnot a header\r\n\r\nx\r\n--b--", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto res = server_->Call("POST", "/api/test/upload", r.body, {{"Content-Type", r.contentType}});
    ASSERT_EQ(res.Status, 200) << res.Body;
    const auto form = boost::json::parse(res.Body).as_object();
    if (r.fields.empty()) {
      EXPECT_NE(form.at("error").as_string(), "") << res.Body;
    } else {
      EXPECT_EQ(form.at("error").as_string(), "") << res.Body;
      EXPECT_EQ(boost::json::serialize(form.at("fields")), r.fields);
    }
  }
}

/// The echo route: messages in order, queued bursts with the drained
/// callback, timers, a close frame, a hard close, and a plain GET refused.
TEST_F(HttpStreams, WebSocketEcho) {
  {
    WsClient ws(server_->Port(), "/api/test/ws");
    ws.Send("hello");
    EXPECT_EQ(ws.Read(), "hello");
    ws.Send("later");
    ws.Send("after");
    EXPECT_EQ(ws.Read(), "after");
    EXPECT_EQ(ws.Read(), "later");
    ws.Send("burst 500");
    for (int i = 0; i < 500; ++i) {
      const auto m = ws.Read();
      ASSERT_TRUE(m) << i;
      ASSERT_EQ(m->substr(0, m->find(':')), "m" + std::to_string(i));
    }
    EXPECT_EQ(ws.Read(), "drained");
    ws.Send("queued");
    EXPECT_EQ(ws.Read(), "0");
    ws.Send("close");
    EXPECT_FALSE(ws.Read());
    EXPECT_TRUE(ws.GotCloseFrame());
    EXPECT_EQ(ws.CloseCode(), 4000);
    EXPECT_EQ(ws.CloseReason(), "done");
  }
  {
    WsClient ws(server_->Port(), "/api/test/ws");
    ws.Send("hard");
    EXPECT_EQ(ws.Read(), "bye");
    EXPECT_FALSE(ws.Read());
    EXPECT_TRUE(ws.Ended());
    EXPECT_FALSE(ws.GotCloseFrame()) << "a hard close sends no close frame";
  }
  const auto plain = server_->Call("GET", "/api/test/ws");
  EXPECT_EQ(plain.Status, 400);
  RawConn bad(server_->Port());
  bad.Send("GET /api/test/ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(RawConn::StatusOf(bad.ReadResponse(10s)), 400) << "a handshake without its key";
  EXPECT_EQ(server_->Call("GET", "/api/test/list").Status, 200);
}

}  // namespace
