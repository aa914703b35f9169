// Down-sampling of the status charts' series: bounded point count, every
// spike and dip kept, time order kept.
#include "server/devops/application/sample_series.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using application::ChartSeries;
using application::DownSample;
using application::SeriesPoint;

namespace {

// Point i lies at time i * 1000, so times are unique and rising, and a time identifies one point.
std::vector<SeriesPoint> flat(std::size_t n, double value) {
  std::vector<SeriesPoint> points;
  for (std::size_t i = 0; i < n; ++i) points.push_back({static_cast<std::int64_t>(i) * 1000, value});
  return points;
}

// Exact comparison of doubles fits here, since down-sampling must hand back input points and not
// averages.
bool holds(const std::vector<SeriesPoint>& points, std::int64_t time, double value) {
  return std::any_of(points.begin(), points.end(), [&](const auto& p) { return p.Time == time && p.Value == value; });
}

}  // namespace

TEST(DownSample, KeepsSpikesAndDipsWithinTheLimit) {
  struct Row {
    const char* name;
    std::size_t count, maxPoints;
    std::vector<std::pair<std::size_t, double>> outliers;  // index, value
  };
  const Row rows[] = {
      {"one spike and one dip in 10000", 10000, 300, {{1234, 100}, {7777, -5}}},
      {"spikes next to each other", 1000, 50, {{500, 90}, {501, 95}}},
      {"a spike at either end", 999, 10, {{0, 70}, {998, 80}}},
      {"an odd limit", 101, 7, {{50, 60}}},
      {"a limit below 2 counts as 2", 100, 0, {{10, 99}, {20, -1}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto points = flat(r.count, 10);
    for (const auto& [at, value] : r.outliers) points[at].Value = value;
    const auto out = DownSample(points, r.maxPoints);
    // A limit below 2 is raised to 2, room for one low and one high. The lower bound catches a
    // result thinned too far: a limit of 7 allows 3 to 7 points.
    EXPECT_LE(out.size(), std::max<std::size_t>(r.maxPoints, 2));
    EXPECT_GE(out.size(), std::max<std::size_t>(r.maxPoints, 2) / 2);
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Time < b.Time; }));
    // minmax_element gives the first of equal minima and the last of equal maxima. In rows without
    // a dip the low is therefore the earliest point at 10: index 0 for the spikes side by side,
    // index 1 when index 0 is itself a spike. The result has to hold that very point.
    const auto [low, high] = std::minmax_element(points.begin(), points.end(),
                                                 [](const auto& a, const auto& b) { return a.Value < b.Value; });
    EXPECT_TRUE(holds(out, low->Time, low->Value));
    EXPECT_TRUE(holds(out, high->Time, high->Value));
    for (const auto& p : out) EXPECT_TRUE(holds(points, p.Time, p.Value)) << p.Time;  // no invented points
  }
}

TEST(DownSample, ShortSeriesUnchanged) {
  auto points = flat(300, 1);
  points[7].Value = 3;
  // A series exactly as long as the limit still counts as short.
  const auto out = DownSample(points, 300);
  ASSERT_EQ(out.size(), points.size());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].Value, points[i].Value);
}

TEST(ChartSeries, ValuesOfReachableSamplesOnly) {
  entity::MachineSample up;
  up.Time = 1000;
  up.Reachable = true;
  up.CpuId = 75;
  up.CpuWa = 2.5;
  up.MemTotal = 1000;
  up.MemAvail = 250;
  up.SwapTotal = 200;
  up.SwapUsed = 50;
  up.Load1 = 1.5;
  up.Tasks = 42;
  entity::MachineSample down;
  down.Time = 2000;
  down.Error = "refused";
  const auto series = ChartSeries({up, down}, 300);
  ASSERT_EQ(series.at("reachable").size(), 2u);
  EXPECT_EQ(series.at("reachable")[1].Value, 0);
  // cpu is 100 - 75, the part CpuId leaves over; mem is (1000 - 250) / 1000 and swap is 50 / 200,
  // both in percent.
  const std::pair<const char*, double> want[] = {{"cpu", 25},  {"iowait", 2.5}, {"mem", 75},
                                                 {"swap", 25}, {"load1", 1.5},  {"tasks", 42}};
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    ASSERT_EQ(series.at(name).size(), 1u);
    EXPECT_EQ(series.at(name)[0].Time, 1000);
    EXPECT_DOUBLE_EQ(series.at(name)[0].Value, value);
  }
  // A reachable sample yields a point even for a value left at 0, while an unreachable one adds
  // none to "cpu". The key must exist even then, or at() would throw.
  EXPECT_TRUE(series.at("load15").size() == 1u && series.at("load15")[0].Value == 0);
  EXPECT_TRUE(ChartSeries({down}, 300).at("cpu").empty());
}
