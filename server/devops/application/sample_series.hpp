#pragma once
// The time series a machine's samples give the status charts, thinned to a
// number of points that a chart can draw.
#include "server/devops/domain/entity/machine_sample.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace application {

struct SeriesPoint {
  std::int64_t Time = 0;  // milliseconds since the epoch
  double Value = 0;
};

/// points (oldest first) brought down to at most maxPoints (at least 2): the
/// points are cut into maxPoints / 2 runs of nearly equal length, and of
/// every run its lowest and its highest point are kept, in time order (one
/// point where they are the same). So every spike and every dip of the
/// series stays visible. Fewer points than maxPoints come back unchanged.
std::vector<SeriesPoint> DownSample(const std::vector<SeriesPoint>& points, std::size_t maxPoints);

/// The charts' series of samples (oldest first), each down-sampled to
/// maxPoints: "reachable" (1 or 0) over every sample; over the reachable
/// ones "cpu" (per cent busy: 100 - idle), "iowait", "mem" (per cent used:
/// total - available over total), "swap" (per cent used), "load1",
/// "load5", "load15" and "tasks".
std::map<std::string, std::vector<SeriesPoint>> ChartSeries(const std::vector<entity::MachineSample>& samples,
                                                            std::size_t maxPoints);

}  // namespace application
