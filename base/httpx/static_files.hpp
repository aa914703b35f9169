#pragma once
// Static content: one directory tree or one file, never a directory listing
// and never a path outside the served root.
#include "base/httpx/http_ctx.hpp"

#include <string>
#include <string_view>

namespace httpx {

class StaticDir {
 public:
  explicit StaticDir(std::string root) : root_(std::move(root)) {}
  /// Answers the file at relPath below the root: the file itself, a
  /// directory's index.html, or 404.
  void Serve(HttpCtx& c, std::string_view relPath) const;

 private:
  std::string root_;
};

/// Answers one file on disk, or 404 when it is missing or not a regular file.
/// When a precompressed twin "path.gz" exists and the client accepts gzip,
/// the twin's bytes go out with Content-Encoding: gzip. The answer carries
/// ETag, Last-Modified and Cache-Control (immutable for a hashed asset,
/// no-cache otherwise); a request whose If-None-Match (or, without it,
/// If-Modified-Since) shows the client's copy current gets 304 and no body.
void ServeFile(HttpCtx& c, const std::string& path);

/// True for a bundle the build names by its content: a file in a directory
/// "assets" named NAME-HASH.EXT with an eight-character HASH.
bool IsHashedAsset(std::string_view path);

/// True when an Accept-Encoding header value admits gzip.
bool AcceptsGzip(std::string_view acceptEncoding);

/// The content type for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view filename);

}  // namespace httpx
