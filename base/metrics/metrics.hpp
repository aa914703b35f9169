#pragma once
// Process metrics in the Prometheus text exposition format: requests by
// route pattern, method, HTTP status and answer code with a latency
// histogram, named counters, and gauges read when scraped. Recording costs
// nothing while metrics are off (server.metrics).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

/// Switches recording on (at start-up, before serving).
void Enable();
bool Enabled();

/// One answered request: route is the matched pattern ("" when none
/// matched), code the answer envelope's code (0 when the answer has none).
void RecordRequest(std::string_view method, std::string_view route, int status, int code,
                   std::chrono::steady_clock::duration took);

/// A counter that only goes up; made once per name, for the process's life.
class Counter {
 public:
  void Add(std::uint64_t n = 1) {
    if (Enabled()) value_.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

/// The counter of name (created at the first call; later calls give the same one).
Counter& NewCounter(const std::string& name, const std::string& help);

/// A value read at each scrape; registered at start-up, replacing one of the
/// same name (an empty read removes it).
void SetGauge(const std::string& name, const std::string& help, std::function<double()> read);

/// One sample of a gauge family: its labels as written between the braces
/// (name="value",...; values needing no escapes) and its value.
struct Labelled {
  std::string Labels;
  double Value = 0;
};

/// A family of values read at each scrape, one sample per element read
/// gives; registered as SetGauge registers one.
void SetGaugeFamily(const std::string& name, const std::string& help, std::function<std::vector<Labelled>()> read);

/// Everything in the text format (version 0.0.4).
std::string Text();

}  // namespace metrics
