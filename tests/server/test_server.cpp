// The console with a few test-only routes under /api/test, for exercising the
// request runner, the envelope and the operation log over real HTTP.
#include "base/biz/assert.hpp"
#include "base/ctx/permission_handler.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/ctx/token.hpp"
#include "base/httpx/http_ctx.hpp"
#include "base/httpx/io_thread.hpp"
#include "base/global/global.hpp"
#include "base/httpx/request.hpp"
#include "base/model/db.hpp"
#include "base/model/sql_value.hpp"
#include "base/utils/json.hpp"
#include "server/initialize/app.hpp"

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

struct BindForm {
  std::string Username;
  std::string Password;
  int Age = 0;
  std::vector<std::uint64_t> Ids;
};
BOOST_DESCRIBE_STRUCT(BindForm, (), (Username, Password, Age, Ids))

struct CodesForm {
  std::uint64_t Id = 0;
  std::string Username;
  std::vector<std::string> Codes;
};
BOOST_DESCRIBE_STRUCT(CodesForm, (), (Id, Username, Codes))

/// The generated bodies: byte i is i % 251. Pattern(i) points at byte i
/// followed by at least 1 MiB of the pattern.
const char* Pattern(std::uint64_t i) {
  static const std::vector<char> table = [] {
    std::vector<char> t(251 + (1 << 20));
    for (std::size_t j = 0; j < t.size(); ++j) t[j] = static_cast<char>(j % 251);
    return t;
  }();
  return table.data() + i % 251;
}

/// A generated body of size bytes, read piece by piece; throws once failAt
/// bytes were given (failAt < 0: never).
class PatternSource : public httpx::BodySource {
 public:
  PatternSource(std::uint64_t size, bool known, long long failAt) : size_(size), known_(known), failAt_(failAt) {}
  std::optional<std::uint64_t> Size() const override { return known_ ? std::optional(size_) : std::nullopt; }
  std::size_t Read(char* out, std::size_t n) override {
    if (failAt_ >= 0 && pos_ >= static_cast<std::uint64_t>(failAt_)) throw std::runtime_error("source failed on purpose");
    n = static_cast<std::size_t>(std::min<std::uint64_t>({n, size_ - pos_, 1u << 20}));
    std::memcpy(out, Pattern(pos_), n);
    pos_ += n;
    return n;
  }

 private:
  std::uint64_t size_, pos_ = 0;
  bool known_;
  long long failAt_;
};

/// A body held in memory, given in one piece.
class TextSource : public httpx::BodySource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  std::optional<std::uint64_t> Size() const override { return text_.size(); }
  std::size_t Read(char* out, std::size_t n) override {
    n = std::min(n, text_.size() - pos_);
    std::memcpy(out, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

std::string FileSha256(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(n));
  ::close(fd);
  unsigned char out[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

/// A WebSocket that echoes text. "burst N" queues N messages and then
/// "drained" once the queue emptied; "hard" answers "bye" and ends TCP at
/// once; "close" sends the close frame 4000 "done"; "later" answers "later"
/// after a second (long enough for the messages sent meanwhile to be
/// answered first, even on a loaded machine); "queued" answers the bytes
/// still queued.
void WsEcho(httpx::HttpCtx& g) {
  auto ws = g.UpgradeWebSocket(httpx::WsSettings{});
  if (!ws) return;
  std::weak_ptr<httpx::WsConn> weak = ws;
  ws->Start([weak](std::string m) {
    auto ws = weak.lock();
    if (!ws) return;
    if (m.rfind("burst ", 0) == 0) {
      const int n = std::stoi(m.substr(6));
      auto once = std::make_shared<bool>(false);
      ws->OnDrained([weak, once] {
        if (auto w = weak.lock(); w && !*once) {
          *once = true;
          w->SendText("drained");
        }
      });
      for (int i = 0; i < n; ++i) ws->SendText("m" + std::to_string(i) + ":" + std::string(1000, 'x'));
    } else if (m == "hard") {
      ws->SendText("bye");
      ws->CloseHard();
    } else if (m == "close") {
      ws->Close(4000, "done");
    } else if (m == "later") {
      ws->RunAfter(std::chrono::seconds(1), [weak] {
        if (auto w = weak.lock()) w->SendText("later");
      });
    } else if (m == "queued") {
      ws->SendText(std::to_string(ws->Queued()));
    } else {
      ws->SendText(std::move(m));
    }
  }, [](const httpx::WsEnd&) {});
}

/// The uploaded form as JSON: fields, and per file its size, digest and mode.
void Upload(httpx::HttpCtx& g) {
  const auto& form = *g.Req().Form;
  boost::json::array fields, files;
  for (const auto& [k, v] : form.Fields) fields.push_back(boost::json::array{boost::json::string(k), boost::json::string(v)});
  for (const auto& f : form.Files) {
    struct stat st {};
    ::stat(f.File->Path().c_str(), &st);
    files.push_back(boost::json::object{{"field", f.FieldName},
                                        {"name", f.FileName},
                                        {"size", f.File->Size()},
                                        {"onDisk", static_cast<std::uint64_t>(st.st_size)},
                                        {"mode", static_cast<int>(st.st_mode & 0777)},
                                        {"path", f.File->Path()},
                                        {"sha256", FileSha256(f.File->Path())}});
  }
  g.Write(200, "application/json",
          boost::json::serialize(boost::json::object{{"error", form.Error}, {"fields", fields}, {"files", files}}));
}

void Routes(const httpx::RouterGroup& api) {
  const auto test = api.Group("test");
  auto route = [&](const char* method, const char* path, std::function<void(ctx::ReqCtx&)> fn,
                   std::shared_ptr<const ctx::LogInfo> log = nullptr,
                   std::shared_ptr<const ctx::Permission> perm = nullptr, bool open = false, bool inlined = false) {
    auto newCtx = [log, perm, open](httpx::HttpCtx& g) {
      auto rc = ctx::NewReqCtx(g);
      if (open) rc.WithNeedToken(false);
      if (log) rc.WithLog(log);
      if (perm) rc.WithRequiredPermission(perm);
      return rc;
    };
    httpx::RouteOptions options;
    options.Inline = inlined && !log && !ctx::permissionCodeRegistry().Waits();
    options.Admit = [newCtx](httpx::HttpCtx& g) {
      auto rc = newCtx(g);
      return ctx::Admitted(rc);
    };
    test.Handle(method, path, [fn, newCtx](httpx::HttpCtx& g) { newCtx(g).Handle(fn); }, options);
  };
  const bool open = true;
  route("GET", "list", [](ctx::ReqCtx& rc) { rc.ResData = boost::json::array{1, 2, 3}; }, nullptr, nullptr, open);
  route("GET", "null", [](ctx::ReqCtx&) {}, nullptr, nullptr, open);
  route("GET", "biz", [](ctx::ReqCtx& rc) {
    rc.ResData = "partial";
    biz::IsTrue(false, "名称不能为空");
  }, ctx::NewLogInfo("测试业务错误"), nullptr, open);
  // Fails after ?ms= milliseconds, so that concurrent failures hold threads of their own.
  route("GET", "fail", [](ctx::ReqCtx& rc) {
    std::this_thread::sleep_for(std::chrono::milliseconds(httpx::QueryInt(*rc.HttpCtx, "ms", 0)));
    throw std::runtime_error("disk on fire");
  }, ctx::NewLogInfo("测试意外错误"), nullptr, open);
  route("GET", "text", [](ctx::ReqCtx&) { throw std::string("bare text failure"); }, nullptr, nullptr, open);
  route("GET", "other", [](ctx::ReqCtx&) { throw 42; }, nullptr, nullptr, open);
  route("POST", "bind", [](ctx::ReqCtx& rc) {
    BindForm f;
    httpx::BindJsonAndValid(*rc.HttpCtx, f);
    rc.ReqParam = boost::json::value(f.Username);
    rc.ResData = boost::json::object{{"username", f.Username}, {"age", f.Age}, {"ids", utils::ToJson(f.Ids)}};
  }, ctx::NewLogInfo("测试绑定"), nullptr, open);
  route("GET", "page", [](ctx::ReqCtx& rc) {
    const auto p = httpx::GetPageParam(*rc.HttpCtx);
    rc.ResData = utils::ToJson(p);
  }, nullptr, nullptr, open);
  route("GET", "path/:id", [](ctx::ReqCtx& rc) { rc.ResData = httpx::PathParamInt(*rc.HttpCtx, "id"); },
        nullptr, nullptr, open);
  route("GET", "download", [](ctx::ReqCtx& rc) { rc.Download(std::make_shared<TextSource>("file body"), "my \"report\".txt"); }, nullptr, nullptr,
        open);
  route("GET", "sleep", [](ctx::ReqCtx& rc) {
    std::this_thread::sleep_for(std::chrono::milliseconds(httpx::QueryInt(*rc.HttpCtx, "ms", 1000)));
    rc.ResData = "slept";
  }, nullptr, nullptr, open);
  route("GET", "query", [](ctx::ReqCtx& rc) {
    boost::json::array pairs;
    for (const auto& [k, v] : rc.HttpCtx->Req().Query) pairs.push_back(boost::json::array{boost::json::string(k), boost::json::string(v)});
    rc.ResData = std::move(pairs);
  }, nullptr, nullptr, open);
  route("GET", "db", [](ctx::ReqCtx& rc) {
    const auto rs = global::Db->Query("SELECT COUNT(*) AS n FROM t_account");
    rc.ResData = model::detail::SqlToInt(rs.Rows.at(0).at(0), "n");
  }, nullptr, nullptr, open);
  // Stores permission codes for an account and hands out its token.
  route("POST", "codes", [](ctx::ReqCtx& rc) {
    CodesForm f;
    httpx::BindJsonAndValid(*rc.HttpCtx, f);
    ctx::SavePermissionCodes(f.Id, f.Codes);
    rc.ResData = ctx::CreateToken(f.Id, f.Username);
  }, nullptr, nullptr, open);
  route("GET", "coded", [](ctx::ReqCtx& rc) {
    rc.ReqParam = boost::json::object{{"machineId", 7}};
    rc.ResData = utils::ToJson(*rc.LoginAccount);
  }, ctx::NewLogInfo("测试权限码"), ctx::NewPermission("test:run"));
  route("GET", "token", [](ctx::ReqCtx& rc) { rc.ResData = utils::ToJson(*rc.LoginAccount); },
        ctx::NewLogInfo("测试令牌"));
  // The engine's own cost: the token check, no database, no log, on the
  // connection's strand.
  route("GET", "ping", [](ctx::ReqCtx& rc) { rc.ResData = "pong"; }, nullptr, nullptr, false, true);
  // Whether a route runs on an I/O thread: inline, and as every other route.
  const auto where = [](ctx::ReqCtx& rc) { rc.ResData = httpx::OnIoThread() ? "io" : "worker"; };
  route("GET", "where/inline", where, nullptr, nullptr, open, true);
  route("GET", "where/worker", where, nullptr, nullptr, open);
  // A route declared inline that blocks all the same (a database statement).
  route("GET", "where/inline-db", [](ctx::ReqCtx& rc) {
    rc.ResData = global::Db->Query("SELECT 1 AS n").Rows.size();
  }, nullptr, nullptr, open, true);
  route("POST", "token", [](ctx::ReqCtx& rc) { rc.ResData = rc.HttpCtx->Req().Body.size(); }, ctx::NewLogInfo("测试令牌"));
  // Streamed answers, spooled uploads and a WebSocket, straight on the engine.
  const auto stream = [](httpx::HttpCtx& g) {
    g.Res().Status = 200;
    g.SetHeader("Content-Type", "application/octet-stream");
    g.Res().Source = std::make_shared<PatternSource>(static_cast<std::uint64_t>(httpx::QueryInt(g, "size", 0)),
                                                     g.Query("chunked") != "1", httpx::QueryInt(g, "fail", -1));
  };
  test.GET("stream", stream);
  test.Handle("HEAD", "stream", stream);
  httpx::RouteOptions multipart;
  multipart.Body = httpx::BodyMode::Multipart;
  test.Handle("POST", "upload", Upload, multipart);
  test.GET("ws", WsEcho);
}

}  // namespace

int main(int argc, char** argv) { return initialize::RunApp(argc, argv, Routes); }
