#pragma once
// Reading and writing the machines' stored status samples (t_machine_sample).
#include "server/devops/domain/entity/machine_sample.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace repository {

using SampleClock = std::chrono::system_clock;

/// A registered machine as the landing page names it.
struct SampledMachine {
  std::uint64_t Id = 0;
  std::string Name;
  std::string Ip;
  int Port = 0;
};

/// One value of one machine at a time (milliseconds since the epoch).
struct MachinePoint {
  std::uint64_t MachineId = 0;
  std::int64_t Time = 0;
  double Value = 0;
};

/// Every operation throws model::DbError when the database fails.
class MachineSample {
 public:
  virtual ~MachineSample() = default;

  /// Stores one sample.
  virtual void Insert(const entity::MachineSample& sample) = 0;
  /// Every registered machine, by id.
  virtual std::vector<SampledMachine> Machines() = 0;
  /// The newest sample of every registered machine that has one, by machine id.
  virtual std::vector<entity::MachineSample> Latest() = 0;
  /// Of every machine's reachable samples taken since from, the highest CPU
  /// per cent (100 - idle) of each minute, at the minute's first sample's
  /// time; by machine and time. The database reduces the rows, so that a
  /// fleet's hour (hundreds of machines, a sample every few seconds) comes
  /// back as one row per machine and minute.
  virtual std::vector<MachinePoint> BusiestCpuPerMinute(SampleClock::time_point from) = 0;
  /// The newest reachable sample's time of every machine that has one, as
  /// (machine id, milliseconds since the epoch).
  virtual std::vector<std::pair<std::uint64_t, std::int64_t>> LastReachableTimes() = 0;
  /// The machine's samples taken in [from, to], oldest first.
  virtual std::vector<entity::MachineSample> Between(std::uint64_t machineId, SampleClock::time_point from,
                                                     SampleClock::time_point to) = 0;
  /// Deletes the samples taken before now - retention, and of those taken
  /// before now - 1 day keeps the first of every machine's 10-minute slot;
  /// the samples of machines no longer registered go as well. Returns the
  /// number of rows deleted.
  virtual std::uint64_t Sweep(SampleClock::time_point now, std::chrono::hours retention) = 0;
};

}  // namespace repository
