// The reference of bench/dbq_bench.sh: one SELECT read row by row over
// MariaDB Connector/C (mysql_use_result), as the console reads it. Prints the
// bytes of the values read, the wall time and this process's peak RSS.
//
//   dbq_reference_client HOST PORT USER SCHEMA SQL   (password in KORVANE_BENCH_MYSQL_PASSWORD)
#include <mysql.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s HOST PORT USER SCHEMA SQL\n", argv[0]);
    return 2;
  }
  const char* password = std::getenv("KORVANE_BENCH_MYSQL_PASSWORD");
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, argv[1], argv[3], password ? password : "", argv[4],
                          static_cast<unsigned>(std::atoi(argv[2])), nullptr, 0)) {
    std::fprintf(stderr, "connect: %s\n", mysql_error(m));
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  if (mysql_real_query(m, argv[5], std::strlen(argv[5])) != 0) {
    std::fprintf(stderr, "query: %s\n", mysql_error(m));
    return 1;
  }
  MYSQL_RES* res = mysql_use_result(m);
  const unsigned n = mysql_num_fields(res);
  unsigned long long bytes = 0, rows = 0;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* lengths = mysql_fetch_lengths(res);
    for (unsigned i = 0; i < n; ++i) bytes += row[i] ? lengths[i] : 0;
    ++rows;
  }
  mysql_free_result(res);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("rows %llu\nbytes %llu\nms %.1f\npeak_rss_kb %ld\n", rows, bytes, ms, u.ru_maxrss);
  mysql_close(m);
  return 0;
}
