/*
 * Two tables check how an Accept-Encoding header is judged for gzip and which paths count as
 * hashed assets.
 */
#include "base/httpx/static_files.hpp"

#include <gtest/gtest.h>

/// Which Accept-Encoding values let a precompressed twin go out.
TEST(StaticFiles, AcceptsGzip) {
  // A weight of zero refuses gzip, so q=0.000 fails while q=0.001 passes. Names must match whole:
  // gzipx does not count, but x-gzip and * do.
  struct Row {
    const char* header;
    bool gzip;
  } rows[] = {
      {"", false},
      {"gzip", true},
      {"gzip, deflate, br, zstd", true},
      {"deflate, br", false},
      {"br;q=1.0, GZIP;q=0.8", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"x-gzip", true},
      {"*", true},
      {"*;q=0", false},
      {"gzipx, identity", false},
      {" , ,gzip", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.header);
    EXPECT_EQ(httpx::AcceptsGzip(r.header), r.gzip);
  }
}

/// Which paths count as bundles named by their content.
TEST(StaticFiles, IsHashedAsset) {
  // A match needs a directory named exactly assets and a dash with eight characters before the
  // first dot. B2x_9aQz has eight and B2x_9aQ only seven; the eight may include a dash, as in
  // a-b_c1d2.
  struct Row {
    const char* path;
    bool hashed;
  } rows[] = {
      {"/srv/web/assets/index-B2x_9aQz.js", true},
      {"assets/Home-a-b_c1d2.css", true},
      {"/srv/web/assets/vendor-0123abcd.chunk.js", true},
      {"/srv/web/index.html", false},
      {"/srv/web/favicon-0123abcd.ico", false},
      {"/srv/web/assets/logo.svg", false},
      {"/srv/web/assets/index-B2x_9aQ.js", false},
      {"/srv/web/assets/index_B2x_9aQz.js", false},
      {"/srv/web/assets/index-B2x+9aQz.js", false},
      {"/srv/web/myassets/index-B2x_9aQz.js", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(httpx::IsHashedAsset(r.path), r.hashed);
  }
}
