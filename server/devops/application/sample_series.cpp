/*
 * Turns a machine's samples into named lists of time and value, and thins each list for drawing.
 * ChartSeries walks the samples once, then passes each list it built through DownSample. Neither
 * sorts its input, so the samples must come in oldest first.
 */
#include "server/devops/application/sample_series.hpp"

#include <algorithm>
#include <functional>

namespace application {

namespace {

double percentOf(std::int64_t part, std::int64_t whole) {
  // A machine without swap has a whole of 0, which charts as 0 instead of being divided by.
  return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

}  // namespace

std::vector<SeriesPoint> DownSample(const std::vector<SeriesPoint>& points, std::size_t maxPoints) {
  maxPoints = std::max<std::size_t>(maxPoints, 2);
  if (points.size() <= maxPoints) return points;
  const std::size_t runs = maxPoints / 2;
  std::vector<SeriesPoint> out;
  out.reserve(maxPoints);
  for (std::size_t r = 0; r < runs; ++r) {
    // Both bounds are computed from r, which spreads the remainder over the runs: 10 points with
    // maxPoints 6 give 3 runs, [0,3), [3,6) and [6,10). Having more than maxPoints points means at
    // least 2 in each run, so none is empty.
    const auto first = points.begin() + static_cast<std::ptrdiff_t>(r * points.size() / runs);
    const auto last = points.begin() + static_cast<std::ptrdiff_t>((r + 1) * points.size() / runs);
    const auto [low, high] =
        std::minmax_element(first, last, [](const SeriesPoint& a, const SeriesPoint& b) { return a.Value < b.Value; });
    // Iterators are compared here, not values, so the earlier point goes first. For a flat run
    // minmax_element gives its first and its last point.
    out.push_back(*std::min(low, high));
    if (low != high) out.push_back(*std::max(low, high));
  }
  return out;
}

std::map<std::string, std::vector<SeriesPoint>> ChartSeries(const std::vector<entity::MachineSample>& samples,
                                                            std::size_t maxPoints) {
  using Value = std::function<double(const entity::MachineSample&)>;
  const std::pair<const char*, Value> measures[] = {
      {"cpu", [](const auto& s) { return std::clamp(100.0 - s.CpuId, 0.0, 100.0); }},
      {"iowait", [](const auto& s) { return s.CpuWa; }},
      {"mem", [](const auto& s) { return percentOf(s.MemTotal - s.MemAvail, s.MemTotal); }},
      {"swap", [](const auto& s) { return percentOf(s.SwapUsed, s.SwapTotal); }},
      {"load1", [](const auto& s) { return s.Load1; }},
      {"load5", [](const auto& s) { return s.Load5; }},
      {"load15", [](const auto& s) { return s.Load15; }},
      {"tasks", [](const auto& s) { return static_cast<double>(s.Tasks); }},
  };
  std::map<std::string, std::vector<SeriesPoint>> series;
  // The reference stays good while series grows, as inserting into a std::map moves no element.
  auto& reachable = series["reachable"];
  for (const auto& s : samples) {
    reachable.push_back({s.Time, s.Reachable ? 1.0 : 0.0});
    if (!s.Reachable) continue;
    for (const auto& [name, value] : measures) series[name].push_back({s.Time, value(s)});
  }
  for (const auto& [name, value] : measures) series[name];  // present also when empty
  for (auto& [name, points] : series) points = DownSample(points, maxPoints);
  return series;
}

}  // namespace application
