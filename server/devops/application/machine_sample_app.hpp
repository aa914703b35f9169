#pragma once
// The stored status samples as the landing page and the status charts read
// them.
#include "server/devops/application/sample_series.hpp"
#include "server/devops/domain/repository/machine_sample.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace application {

/// One machine of the landing page.
struct FleetMachine {
  repository::SampledMachine Machine;
  std::optional<entity::MachineSample> Latest;  // its newest sample
  std::int64_t LastReachable = 0;  // its newest reachable sample's time (ms since the epoch), 0 when none
  std::vector<SeriesPoint> Cpu;    // the last hour: per minute the busiest reachable sample (CPU per cent)
};

class IMachineSample {
 public:
  virtual ~IMachineSample() = default;
  /// Every registered machine, by id. Throws model::DbError.
  virtual std::vector<FleetMachine> Fleet() = 0;
  /// The machine's chart series (ChartSeries) over the samples taken in
  /// [from, to], each down-sampled to maxPoints. Throws model::DbError.
  virtual std::map<std::string, std::vector<SeriesPoint>> History(std::uint64_t machineId,
                                                                  repository::SampleClock::time_point from,
                                                                  repository::SampleClock::time_point to,
                                                                  std::size_t maxPoints) = 0;
};

std::shared_ptr<IMachineSample> NewMachineSampleApp(std::shared_ptr<repository::MachineSample> samples);

/// The process-wide status-sample service, created at start-up.
extern std::shared_ptr<IMachineSample> MachineSample;

}  // namespace application
