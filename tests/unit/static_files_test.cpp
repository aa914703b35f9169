#include "base/httpx/static_files.hpp"

#include <gtest/gtest.h>

/// Which Accept-Encoding values let a precompressed twin go out.
TEST(StaticFiles, AcceptsGzip) {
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
