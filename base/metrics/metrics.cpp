/*
 * Counts requests and their latencies, keeps named counters and gauges, and renders them all in
 * the Prometheus text format. RecordRequest does nothing until Enable is called, while counters
 * and gauges can be registered at any time. Text first merges the request shards, then walks the
 * named table and calls the gauge functions as it goes.
 */
#include "base/metrics/metrics.hpp"

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

namespace metrics {

namespace {

// Read relaxed because the flag guards no other data; a thread that sees it late merely skips a
// few requests.
std::atomic<bool> enabled{false};

// Upper bounds of the latency buckets, in seconds.
constexpr std::array<double, 12> kBounds{0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// A request raises at most one bucket, while count takes in those slower than the last bound too,
// so the buckets may add up to less than count.
struct Series {
  std::uint64_t count = 0;
  double sum = 0;
  std::array<std::uint64_t, kBounds.size()> buckets{};  // not cumulative here
};

using Key = std::tuple<std::string, std::string, int, int>;  // method, route, status, code

// Requests are counted in shards picked by thread, so that workers seldom
// meet on one lock; a scrape adds the shards up.
struct Shard {
  std::mutex mu;
  std::map<Key, Series> series;
};
constexpr std::size_t kShards = 16;
std::array<Shard, kShards> shards;

// Both members are null once a gauge has been cleared; the entry stays in the table and Text
// passes over it.
struct Named {
  std::string help;
  std::unique_ptr<Counter> counter;  // or
  std::function<std::vector<Labelled>()> gauge;
};
// Made at first use: counters are made during static initialisation of
// other files.
struct NamedTable {
  std::mutex mu;
  std::map<std::string, Named> byName;  // under mu
};
NamedTable& named() {
  static NamedTable t;
  return t;
}

// A label value with \, " and line breaks escaped.
std::string label(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Fifteen significant digits print 0.1 as "0.1", where seventeen would show the rounding of the
// binary value.
std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

}  // namespace

void Enable() { enabled.store(true); }
bool Enabled() { return enabled.load(std::memory_order_relaxed); }

void RecordRequest(std::string_view method, std::string_view route, int status, int code,
                   std::chrono::steady_clock::duration took) {
  if (!Enabled()) return;
  const double seconds = std::chrono::duration<double>(took).count();
  // A thread's id doesn't change, so it keeps to one shard; threads whose hashes collide just
  // share that lock.
  auto& shard = shards[std::hash<std::thread::id>{}(std::this_thread::get_id()) % kShards];
  std::lock_guard lock(shard.mu);
  auto& s = shard.series[Key{std::string(method), std::string(route), status, code}];
  ++s.count;
  s.sum += seconds;
  // The first bound not below the time takes the request: 0.03 s goes to the 0.05 bucket, 12 s to
  // none.
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    if (seconds <= kBounds[i]) {
      ++s.buckets[i];
      break;
    }
  }
}

Counter& NewCounter(const std::string& name, const std::string& help) {
  auto& t = named();
  std::lock_guard lock(t.mu);
  // A name used again returns the same counter and keeps its first help text. The reference stays
  // valid because the counter lives on the heap and entries are not erased.
  auto& n = t.byName[name];
  if (!n.counter) {
    n.help = help;
    n.counter = std::make_unique<Counter>();
  }
  return *n.counter;
}

void SetGauge(const std::string& name, const std::string& help, std::function<double()> read) {
  // An empty function has to be passed on as null: wrapped in the lambda it would look set and
  // throw when Text calls it.
  if (!read) return SetGaugeFamily(name, help, nullptr);
  SetGaugeFamily(name, help, [read = std::move(read)] { return std::vector<Labelled>{{"", read()}}; });
}

void SetGaugeFamily(const std::string& name, const std::string& help, std::function<std::vector<Labelled>()> read) {
  auto& t = named();
  std::lock_guard lock(t.mu);
  auto& n = t.byName[name];
  n.help = help;
  n.gauge = std::move(read);
}

std::string Text() {
  std::map<Key, Series> all;
  // Shards are locked one after another, so the totals are not a snapshot of a single moment.
  for (auto& shard : shards) {
    std::lock_guard lock(shard.mu);
    for (const auto& [k, s] : shard.series) {
      auto& t = all[k];
      t.count += s.count;
      t.sum += s.sum;
      for (std::size_t i = 0; i < kBounds.size(); ++i) t.buckets[i] += s.buckets[i];
    }
  }
  std::string out;
  out += "# HELP korvane_http_requests_total Requests answered, by method, route pattern, HTTP status and answer code.\n";
  out += "# TYPE korvane_http_requests_total counter\n";
  const auto labels = [](const Key& k) {
    return "method=\"" + label(std::get<0>(k)) + "\",route=\"" + label(std::get<1>(k)) + "\",status=\"" +
           std::to_string(std::get<2>(k)) + "\",code=\"" + std::to_string(std::get<3>(k)) + "\"";
  };
  for (const auto& [k, s] : all) out += "korvane_http_requests_total{" + labels(k) + "} " + std::to_string(s.count) + "\n";
  out += "# HELP korvane_http_request_duration_seconds Time from the request's arrival at its handler to its answer.\n";
  out += "# TYPE korvane_http_request_duration_seconds histogram\n";
  for (const auto& [k, s] : all) {
    const auto l = labels(k);
    // The format wants each bucket to include the smaller ones: stored counts 2, 0, 1 come out as
    // 2, 2, 3. The +Inf bucket uses count, which covers the slowest requests.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
      cumulative += s.buckets[i];
      out += "korvane_http_request_duration_seconds_bucket{" + l + ",le=\"" + number(kBounds[i]) + "\"} " +
             std::to_string(cumulative) + "\n";
    }
    out += "korvane_http_request_duration_seconds_bucket{" + l + ",le=\"+Inf\"} " + std::to_string(s.count) + "\n";
    out += "korvane_http_request_duration_seconds_sum{" + l + "} " + number(s.sum) + "\n";
    out += "korvane_http_request_duration_seconds_count{" + l + "} " + std::to_string(s.count) + "\n";
  }
  auto& t = named();
  // Held while the gauge functions run, so they must not register counters or gauges, which would
  // lock the same mutex again. In return, once SetGauge has replaced or cleared a function, the
  // old one is no longer running.
  std::lock_guard lock(t.mu);
  for (const auto& [name, n] : t.byName) {
    if (!n.counter && !n.gauge) continue;
    out += "# HELP " + name + " " + n.help + "\n";
    if (n.counter) {
      out.append("# TYPE ").append(name).append(" counter\n").append(name).append(" ");
      out.append(std::to_string(n.counter->Value())).append("\n");
    } else if (n.gauge) {
      out.append("# TYPE ").append(name).append(" gauge\n");
      for (const auto& sample : n.gauge()) {
        out.append(name);
        // Labels goes in as the gauge function gave it, without the escaping that label does.
        if (!sample.Labels.empty()) out.append("{").append(sample.Labels).append("}");
        out.append(" ").append(number(sample.Value)).append("\n");
      }
    }
  }
  return out;
}

}  // namespace metrics
