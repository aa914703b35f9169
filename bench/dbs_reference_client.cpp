// The reference for the database console benchmark: one statement run directly
// over MariaDB Connector/C by many client threads sharing a few connections
// (the console's pool limit), with no HTTP in between.
//
//   KORVANE_BENCH_MYSQL_PASSWORD=... dbs_reference_client HOST PORT USER DATABASE SECONDS [THREADS] [CONNECTIONS] [SQL]
//
// Defaults: 32 threads, 5 connections, "select 1". KORVANE_BENCH_BUILD and
// KORVANE_BENCH_PRINT: see runOnce and main. Prints the requests per
// second and the 99th percentile latency (milliseconds, including the wait for
// a free connection) over the run.
#include <mysql.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  std::string host, user, password, database, sql = "select 1";
  unsigned port = 0;
  int seconds = 10, threads = 32, connections = 5;
};

// A fixed set of open connections; a caller waits until one is free.
class Pool {
 public:
  explicit Pool(const Settings& s) {
    for (int i = 0; i < s.connections; ++i) {
      MYSQL* m = mysql_init(nullptr);
      const unsigned protocol = MYSQL_PROTOCOL_TCP;
      mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
      mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
      if (mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.database.c_str(), s.port,
                             nullptr, 0) == nullptr)
        throw std::runtime_error(std::string("connect: ") + mysql_error(m));
      free_.push_back(m);
      all_.push_back(m);
    }
  }
  ~Pool() {
    for (MYSQL* m : all_) mysql_close(m);
  }
  MYSQL* Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty(); });
    MYSQL* m = free_.back();
    free_.pop_back();
    return m;
  }
  void Give(MYSQL* m) {
    {
      std::lock_guard lock(mu_);
      free_.push_back(m);
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MYSQL*> free_, all_;
};

// The local zone's offset as "+hh:mm" ("Z" for UTC), as the console writes times.
std::string zoneOffset() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const long off = local.tm_gmtoff / 60;
  if (off == 0) return "Z";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 60, std::labs(off) % 60);
  return buf;
}

// "2024-05-01 10:00:00.000000" as RFC 3339 with the local offset, fractions
// only when not zero.
std::string rfc3339(const char* text, unsigned long n, const std::string& zone) {
  std::string t(text, n);
  if (t.size() > 10) t[10] = 'T';
  const auto dot = t.find('.');
  if (dot != std::string::npos) {
    auto end = t.find_last_not_of('0');
    t.erase(end == dot ? dot : end + 1);
  }
  return t + zone;
}

// The rows id, pid, name, type, status, creator, create_time as the
// console's resource tree inside its success envelope.
std::string resourceTree(MYSQL_RES* res) {
  static const std::string zone = zoneOffset();
  struct Node {
    std::int64_t id, pid;
    boost::json::object obj;
  };
  std::vector<Node> nodes;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* len = mysql_fetch_lengths(res);
    Node node{std::atoll(row[0]), std::atoll(row[1]), {}};
    node.obj["id"] = static_cast<std::uint64_t>(node.id);
    node.obj["pid"] = node.pid;
    node.obj["name"] = boost::json::string_view(row[2], len[2]);
    node.obj["type"] = std::atoi(row[3]);
    node.obj["status"] = std::atoi(row[4]);
    node.obj["creator"] = boost::json::string_view(row[5], len[5]);
    node.obj["createTime"] = row[6] ? boost::json::value(rfc3339(row[6], len[6], zone)) : boost::json::value(nullptr);
    nodes.push_back(std::move(node));
  }
  const auto below = [&](auto&& self, std::int64_t pid) -> boost::json::value {
    boost::json::array out;
    for (const auto& n : nodes) {
      if (n.pid != pid) continue;
      boost::json::object o = n.obj;
      o["children"] = self(self, n.id);
      out.push_back(std::move(o));
    }
    return out.empty() ? boost::json::value(nullptr) : boost::json::value(std::move(out));
  };
  return boost::json::serialize(boost::json::object{{"code", 200}, {"msg", "success"}, {"data", below(below, 0)}});
}

// Runs the statement and reads every value, as the console does; with
// KORVANE_BENCH_BUILD=resource-tree also builds the resource tree's JSON
// answer. Returns that answer (empty otherwise).
std::string runOnce(MYSQL* m, const std::string& sql) {
  static const bool tree = [] {
    const char* b = std::getenv("KORVANE_BENCH_BUILD");
    return b != nullptr && std::string(b) == "resource-tree";
  }();
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_error(m));
  MYSQL_RES* res = mysql_store_result(m);
  if (res == nullptr) throw std::runtime_error(mysql_error(m));
  if (tree) {
    auto json = resourceTree(res);
    mysql_free_result(res);
    if (json.empty()) throw std::runtime_error("no value read");
    return json;
  }
  const unsigned n = mysql_num_fields(res);
  std::size_t bytes = 0;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* lengths = mysql_fetch_lengths(res);
    for (unsigned i = 0; i < n; ++i) bytes += row[i] ? lengths[i] : 0;
  }
  mysql_free_result(res);
  if (bytes == 0) throw std::runtime_error("no value read");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: dbs_reference_client HOST PORT USER DATABASE SECONDS [THREADS] [CONNECTIONS] [SQL]\n");
    return 2;
  }
  Settings s;
  s.host = argv[1];
  s.port = static_cast<unsigned>(std::atoi(argv[2]));
  s.user = argv[3];
  s.database = argv[4];
  s.seconds = std::atoi(argv[5]);
  if (argc > 6) s.threads = std::atoi(argv[6]);
  if (argc > 7) s.connections = std::atoi(argv[7]);
  if (argc > 8) s.sql = argv[8];
  if (const char* pw = std::getenv("KORVANE_BENCH_MYSQL_PASSWORD")) s.password = pw;

  mysql_library_init(0, nullptr, nullptr);
  try {
    Pool pool(s);
    if (std::getenv("KORVANE_BENCH_PRINT") != nullptr) {  // one answer, for comparing with the console's
      MYSQL* m = pool.Take();
      std::printf("%s\n", runOnce(m, s.sql).c_str());
      pool.Give(m);
      return 0;
    }
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(s.threads));
    std::atomic<bool> failed{false};
    const auto end = Clock::now() + std::chrono::seconds(s.seconds);
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < s.threads; ++t) {
      threads.emplace_back([&, t] {
        mysql_thread_init();
        auto& mine = latencies[static_cast<std::size_t>(t)];
        try {
          while (Clock::now() < end) {
            const auto t0 = Clock::now();
            MYSQL* m = pool.Take();
            try {
              runOnce(m, s.sql);
            } catch (...) {
              pool.Give(m);
              throw;
            }
            pool.Give(m);
            mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          }
        } catch (const std::exception& e) {
          std::fprintf(stderr, "statement failed: %s\n", e.what());
          failed = true;
        }
        mysql_thread_end();
      });
    }
    for (auto& th : threads) th.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    if (failed) return 1;
    std::vector<double> all;
    for (const auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    std::printf("requests/s %.0f\np99_ms %.3f\n", static_cast<double>(all.size()) / elapsed, p99);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  mysql_library_end();
  return 0;
}
