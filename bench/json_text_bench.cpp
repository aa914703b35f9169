// The JSON writer of the answers against Boost.JSON's own serializer, on the
// same documents in the same run: a resource tree with Chinese names and
// fractional weights, and console rows of short texts. Prints the CPU time of
// each and the ratio (ours / reference); exits 1 when the ratio exceeds
// JSON_BENCH_MAX_RATIO (default 2).
#include "base/utils/json_text.hpp"

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

boost::json::value resourceTree() {
  boost::json::array nodes;
  for (int i = 0; i < 2000; ++i) {
    nodes.push_back(boost::json::object{{"id", i},
                                        {"pid", i / 10},
                                        {"name", "资源名称 " + std::to_string(i)},
                                        {"code", "sys:resource:item" + std::to_string(i)},
                                        {"createTime", "2024-01-02T03:04:05+08:00"},
                                        {"weight", 0.25 * i},
                                        {"children", nullptr},
                                        {"meta", R"({"icon":"el-icon-menu","path":"/sys/resources"})"}});
  }
  return nodes;
}

boost::json::value consoleRows() {
  boost::json::array rows;
  for (int i = 0; i < 5000; ++i) {
    rows.push_back(boost::json::object{{"id", std::to_string(i)},
                                       {"name", "user" + std::to_string(i)},
                                       {"note", i % 3 ? "" : "备注 \"quoted\"\n"},
                                       {"password", "******"}});
  }
  return rows;
}

// CPU seconds for rounds serialisations with f; the total length keeps the work.
template <class F>
double timed(const boost::json::value& v, int rounds, std::size_t& length, F f) {
  const double start = cpuSeconds();
  for (int i = 0; i < rounds; ++i) length += f(v).size();
  return cpuSeconds() - start;
}

}  // namespace

int main() {
  const char* limitText = std::getenv("JSON_BENCH_MAX_RATIO");
  const double limit = limitText != nullptr ? std::atof(limitText) : 2.0;
  bool ok = true;
  const std::pair<const char*, boost::json::value> docs[] = {{"resource tree", resourceTree()},
                                                             {"console rows", consoleRows()}};
  for (const auto& [name, doc] : docs) {
    std::size_t refLength = 0, ourLength = 0;
    double ref = 0, ours = 0;
    // Interleaved rounds, so that load on the machine falls on both alike.
    for (int round = 0; round < 5; ++round) {
      ref += timed(doc, 40, refLength, [](const boost::json::value& v) { return boost::json::serialize(v); });
      ours += timed(doc, 40, ourLength, [](const boost::json::value& v) { return utils::Serialize(v); });
    }
    const double ratio = ours / ref;
    std::printf("%-14s reference %.1f ms  korvane %.1f ms  ratio %.2f  (%zu / %zu bytes)\n", name, ref * 1e3,
                ours * 1e3, ratio, refLength / 200, ourLength / 200);
    if (ratio > limit) ok = false;
  }
  return ok ? 0 : 1;
}
