#include "base/httpx/static_files.hpp"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace httpx {

namespace {

void NotFound(HttpCtx& c) { c.Write(404, "text/plain", "404 page not found"); }

bool Within(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // trailing separator
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view filename) {
  const auto dot = filename.rfind('.');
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
    c.SetHeader("Vary", "Accept-Encoding");
    if (AcceptsGzip(c.Header("Accept-Encoding"))) {
      source = twin;
      c.SetHeader("Content-Encoding", "gzip");
    }
  }
  std::ifstream in(source, std::ios::binary);
  if (!in) return NotFound(c);
  std::ostringstream ss;
  ss << in.rdbuf();
  c.Write(200, ContentTypeFor(path), std::move(ss).str());
}

void StaticDir::Serve(HttpCtx& c, std::string_view relPath) const {
  // The path arrives percent-decoded, so encoded dots are plain dots here.
  fs::path rel;
  for (const auto& part : fs::path(std::string(relPath))) {
    const auto s = part.native();
    if (s.empty() || s == "/" || s == ".") continue;
    if (s == ".." || s.find('\0') != std::string::npos || s.find('\\') != std::string::npos) return NotFound(c);
    rel /= part;
  }
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(root_, ec), ec);
  if (ec) return NotFound(c);
  fs::path target = fs::weakly_canonical(root / rel, ec);
  // A symlink that leads out of the root is not followed.
  if (ec || !Within(root, target)) return NotFound(c);
  if (fs::is_directory(target, ec)) {
    target /= "index.html";
    target = fs::weakly_canonical(target, ec);
    if (ec || !Within(root, target)) return NotFound(c);
  }
  ServeFile(c, target.string());
}

}  // namespace httpx
