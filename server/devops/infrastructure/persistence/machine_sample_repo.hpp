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

/// The samples of every machine taken since from, by machine and time.
std::vector<entity::MachineSample> SamplesSince(SampleClock::time_point from);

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
