/*
 * Holds the request and response of one call. The session has ParseTarget split the target before
 * it looks up the route, then handlers read the request and fill the response through HttpCtx.
 * Sockets and workers are reached through callbacks the session installs before the handler runs.
 */
#include "base/httpx/http_ctx.hpp"

#include <boost/url/parse.hpp>

#include <cctype>
#include <stdexcept>

namespace httpx {

// "Host" and "HOST" are each not less than the other, so the map treats them as one key. The casts
// matter because tolower is undefined for negative char values.
bool CaseLess::operator()(std::string_view a, std::string_view b) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int ca = std::tolower(static_cast<unsigned char>(a[i]));
    const int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

namespace {

// Characters a request target may hold as they are: unreserved, sub-delims,
// ':', '@', '/', '?' and the '%' of an escape.
bool KeepInTarget(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '@': case '/': case '?': case '%':
      return true;
    default:
      return false;
  }
}

// Browsers and common clients leave characters such as '[', ']', '|', '{' and
// '}' unescaped in a query; they are escaped here so that the strict parser
// reads them as the client meant.
std::string EscapeLoose(const std::string& target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (const char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    // '%' passes through, so an existing "%5B" is not escaped twice, while a raw '[' (0x5B)
    // becomes "%5B".
    if (KeepInTarget(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

bool Request::ParseTarget() {
  // The parse result is a view into this string, which must therefore outlive it.
  const auto escaped = EscapeLoose(Target);
  auto parsed = boost::urls::parse_origin_form(escaped);
  // Path and Query keep their old values on failure.
  if (!parsed) return false;
  Path = parsed->path();  // decoded
  Query.clear();
  // "a" and "a=" both store an empty value. Repeated names are all kept, and GetQuery returns the
  // first.
  for (auto param : parsed->params()) Query.emplace_back(param.key, param.has_value ? param.value : std::string());
  return true;
}

std::pair<std::string, bool> HttpCtx::GetQuery(std::string_view name) const {
  for (const auto& [k, v] : req_.Query)
    if (k == name) return {v, true};
  return {std::string(), false};
}

std::string HttpCtx::Header(std::string_view name) const {
  // An absent header and an empty one look the same to the caller.
  auto it = req_.Header.find(name);
  return it == req_.Header.end() ? std::string() : it->second;
}

std::string HttpCtx::Param(std::string_view name) const {
  auto it = params_.find(std::string(name));
  return it == params_.end() ? std::string() : it->second;
}

void HttpCtx::Status(int status) {
  // A locked status is kept silently, yet Write still replaces the body.
  if (!statusLocked_) res_.Status = status;
}

void HttpCtx::Write(int status, std::string_view contentType, std::string body) {
  Status(status);
  if (!contentType.empty()) res_.Header["Content-Type"] = std::string(contentType);
  res_.Body = std::move(body);
  written_ = true;
}

void HttpCtx::Write(int status, std::string_view contentType, std::shared_ptr<BodySource> source) {
  // The string overload sets status, type and the written flag and empties Body before the source
  // is attached.
  Write(status, contentType, std::string());
  res_.Source = std::move(source);
}

std::shared_ptr<WsConn> HttpCtx::UpgradeWebSocket(const WsSettings& settings) {
  if (!upgrader_) {
    // Not a WebSocket handshake at all.
    Write(400, "text/plain", "Bad Request");
    return nullptr;
  }
  auto conn = upgrader_(settings);
  // A failed handshake leaves this false and writes nothing to the response here.
  upgraded_ = conn != nullptr;
  return conn;
}

void HttpCtx::RunInBackground(std::function<void(std::stop_token)> work, std::function<void()> cut) {
  if (!background_) throw std::logic_error("no server runs this request's background work");
  background_(std::move(work), std::move(cut));
}

}  // namespace httpx
