#pragma once
// The stored status samples of the machines (t_machine_sample) on global::Db.
#include "server/devops/domain/entity/machine_sample.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace persistence {

using SampleClock = std::chrono::system_clock;

/// Stores one sample. Throws model::DbError.
void InsertSample(const entity::MachineSample& sample);

/// A registered machine as the landing page names it.
struct SampledMachine {
  std::uint64_t Id = 0;
  std::string Name;
  std::string Ip;
  int Port = 0;
};

/// Every registered machine, by id.
std::vector<SampledMachine> SampledMachines();

/// The newest sample of every registered machine that has one, by machine id.
std::vector<entity::MachineSample> LatestSamples();

/// One value of one machine at a time (milliseconds since the epoch).
struct MachinePoint {
  std::uint64_t MachineId = 0;
  std::int64_t Time = 0;
  double Value = 0;
};

/// Of every machine's reachable samples taken since from, the highest CPU
/// per cent (100 - idle) of each minute, at the minute's first sample's
/// time; by machine and time. The database reduces the rows, so that a
/// fleet's hour (hundreds of machines, a sample every few seconds) comes
/// back as one row per machine and minute.
std::vector<MachinePoint> BusiestCpuPerMinute(SampleClock::time_point from);

/// The newest reachable sample's time of every machine that has one, as
/// (machine id, milliseconds since the epoch).
std::vector<std::pair<std::uint64_t, std::int64_t>> LastReachableTimes();

/// The machine's samples taken in [from, to], oldest first.
std::vector<entity::MachineSample> SamplesBetween(std::uint64_t machineId, SampleClock::time_point from,
                                                  SampleClock::time_point to);

/// Deletes the samples taken before now - retention, and of those taken
/// before now - 1 day keeps the first of every machine's 10-minute slot; the
/// samples of machines no longer registered go as well. Returns the number
/// of rows deleted.
std::uint64_t SweepSamples(SampleClock::time_point now, std::chrono::hours retention);

}  // namespace persistence
