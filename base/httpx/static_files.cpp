/*
 * Turns a path below a served root into an HTTP answer read from disk. StaticDir::Serve rebuilds
 * the path from its plain components, resolves symlinks, checks that the result is still below the
 * root and passes it to ServeFile. That function picks the plain file or its gzip twin, sets the
 * caching headers, and then answers 304 or reads the whole file into memory. Nothing is remembered
 * between requests, so a changed file shows at the next one, and refusals and missing files get
 * the same 404.
 */
#include "base/httpx/static_files.hpp"

#include "base/httpx/http_date.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace httpx {

namespace {

void NotFound(HttpCtx& c) { c.Write(404, "text/plain", "404 page not found"); }

// Compares whole components, so /srv/www2 is not within /srv/www although the string starts the
// same. Both paths must be resolved beforehand, since ".." gets no special meaning here; a path
// equal to the root counts as within.
bool Within(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // trailing separator
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// The validator of one file's bytes: its size and modification time, and
// whether the gzip twin is the one sent (other bytes, another tag).
std::string EntityTag(std::uintmax_t size, fs::file_time_type mtime, bool gzip) {
  char buf[64];
  // A size of 4096 gives a tag that starts with "1000-, quote included. Two 64-bit numbers in hex,
  // the quotes, the dash, the suffix and the terminator take at most 39 of the 64 bytes.
  std::snprintf(buf, sizeof buf, "\"%jx-%llx%s\"", size,
                static_cast<unsigned long long>(mtime.time_since_epoch().count()), gzip ? "-gz" : "");
  return buf;
}

// True when an If-None-Match value ("*" or a list of tags, weak ones
// compared weakly) names `tag`.
bool TagMatches(std::string_view header, std::string_view tag) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    auto item = header.substr(0, comma);
    // The last item needs its own case: npos + 1 wraps to 0, which would hand back the same header
    // and loop forever.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == tag) return true;
  }
  return false;
}

}  // namespace

bool IsHashedAsset(std::string_view path) {
  // The build's bundles: assets/NAME-HASH.EXT, HASH eight URL-safe characters.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  if (!(dir == "assets" || dir.ends_with("/assets"))) return false;
  // The first dot counts, so index-AbCd1234.js.map qualifies too. In index-AbCd1234.js the dot is
  // at 14, the dash at 14 - 9 = 5 and the hash at 6 to 13; requiring at least 10 leaves one
  // character or more before the dash.
  const auto dot = name.find('.');
  if (dot == std::string_view::npos || dot < 10 || name[dot - 9] != '-') return false;
  for (char ch : name.substr(dot - 8, 8))
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-') return false;
  return true;
}

std::string_view ContentTypeFor(std::string_view filename) {
  const auto dot = filename.rfind('.');
  // A name without a dot gets an empty extension, which matches no row and falls through to the
  // default. The returned views point at string literals and stay valid.
  const auto ext = dot == std::string_view::npos ? std::string_view() : filename.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row rows[] = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},   {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},                 {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},               {"gif", "image/gif"},
      {"ico", "image/x-icon"},              {"webp", "image/webp"},
      {"woff", "font/woff"},                {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},                  {"map", "application/json"},
      {"wasm", "application/wasm"},         {"xml", "text/xml; charset=utf-8"},
  };
  for (const auto& r : rows)
    if (r.ext == ext) return r.type;
  return "application/octet-stream";
}

bool AcceptsGzip(std::string_view acceptEncoding) {
  // Tokens separated by ","; a "q=0" weight refuses the coding.
  while (!acceptEncoding.empty()) {
    const auto comma = acceptEncoding.find(',');
    auto item = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    // Blanks are dropped and letters lowered, so "GZip ; Q=0" is compared as "gzip" with "q=0".
    std::string token;
    std::string params;
    const auto semi = item.find(';');
    for (char ch : item.substr(0, semi))
      if (ch != ' ' && ch != '\t') token += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (semi != std::string_view::npos)
      for (char ch : item.substr(semi + 1))
        if (ch != ' ' && ch != '\t') params += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (token != "gzip" && token != "x-gzip" && token != "*") continue;
    const auto q = params.find("q=");
    if (q == std::string::npos) return true;
    const auto weight = std::string_view(params).substr(q + 2);
    // A weight is zero when it holds nothing but zeros and dots: "0.000" refuses, while "0.5"
    // admits because of its 5.
    return weight.find_first_not_of("0.") != std::string_view::npos && !weight.empty();
  }
  return false;
}

void ServeFile(HttpCtx& c, const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return NotFound(c);
  // A gzip twin beside the file (name.gz, written by the build) is sent instead
  // to clients that accept gzip.
  std::string source = path;
  const std::string twin = path + ".gz";
  if (fs::is_regular_file(twin, ec)) {
    // Set even when the plain file is sent, because a shared cache must keep the two answers apart
    // as soon as both exist.
    c.SetHeader("Vary", "Accept-Encoding");
    if (AcceptsGzip(c.Header("Accept-Encoding"))) {
      source = twin;
      c.SetHeader("Content-Encoding", "gzip");
    }
  }
  const auto size = fs::file_size(source, ec);
  // A successful call clears ec, so the time is not asked for once file_size has failed; otherwise
  // that failure would be lost.
  const auto mtime = ec ? fs::file_time_type() : fs::last_write_time(source, ec);
  if (ec) return NotFound(c);
  // Bundles named by their content never change; everything else (the
  // index page first) is checked again at every use.
  c.SetHeader("Cache-Control", IsHashedAsset(path) ? "public, max-age=31536000, immutable" : "no-cache");
  const auto tag = EntityTag(size, mtime, source != path);
  // The file clock has its own epoch, hence the conversion to system time first. The result is in
  // whole seconds like the HTTP date, so a client that sends our Last-Modified back compares equal
  // and counts as fresh.
  const auto modified = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(mtime)));
  c.SetHeader("ETag", tag);
  c.SetHeader("Last-Modified", FormatHttpDate(modified));
  // If-None-Match decides when present; If-Modified-Since only without it.
  const auto noneMatch = c.Header("If-None-Match");
  bool fresh = false;
  if (!noneMatch.empty()) {
    fresh = TagMatches(noneMatch, tag);
  } else if (const auto since = ParseHttpDate(c.Header("If-Modified-Since"))) {
    fresh = modified <= *since;
  }
  if (fresh) return c.Write(304, "", std::string());
  std::ifstream in(source, std::ios::binary);
  if (!in) return NotFound(c);
  std::ostringstream ss;
  ss << in.rdbuf();
  // The type comes from the requested name, not from source, whose .gz ending would hide it. An
  // empty file gives an empty body with status 200.
  c.Write(200, ContentTypeFor(path), std::move(ss).str());
}

void StaticDir::Serve(HttpCtx& c, std::string_view relPath) const {
  // The path arrives percent-decoded, so encoded dots are plain dots here.
  fs::path rel;
  for (const auto& part : fs::path(std::string(relPath))) {
    const auto& s = part.native();
    // Dropping "/" keeps rel relative; an absolute right-hand side would replace the root in root
    // / rel. "/css//a.css" becomes css/a.css.
    if (s.empty() || s == "/" || s == ".") continue;
    if (s == ".." || s.find('\0') != std::string::npos || s.find('\\') != std::string::npos) return NotFound(c);
    rel /= part;
  }
  std::error_code ec;
  // The root is resolved as well, because a root that is itself a symlink would never be a prefix
  // of the resolved target.
  const fs::path root = fs::weakly_canonical(fs::absolute(root_, ec), ec);
  if (ec) return NotFound(c);
  // The weak form accepts a tail that does not exist, so a missing file passes here and gets its
  // 404 from ServeFile.
  fs::path target = fs::weakly_canonical(root / rel, ec);
  // A symlink that leads out of the root is not followed.
  if (ec || !Within(root, target)) return NotFound(c);
  if (fs::is_directory(target, ec)) {
    target /= "index.html";
    // The index page may be a symlink of its own, so it is resolved and checked again.
    target = fs::weakly_canonical(target, ec);
    if (ec || !Within(root, target)) return NotFound(c);
  }
  ServeFile(c, target.string());
}

}  // namespace httpx
