/*
 * Joins the stored samples into one record per machine and prepares the series of a single
 * machine's charts. Fleet makes four separate repository reads, indexes three of them by machine
 * id and then walks the registered machines to pick up what belongs to each. History passes its
 * range to the repository and leaves the shaping of the series to ChartSeries.
 */
#include "server/devops/application/machine_sample_app.hpp"

#include <unordered_map>

namespace application {

std::shared_ptr<IMachineSample> MachineSample;

namespace {

class machineSampleApp final : public IMachineSample {
 public:
  explicit machineSampleApp(std::shared_ptr<repository::MachineSample> samples) : samples_(std::move(samples)) {}

  std::vector<FleetMachine> Fleet() override {
    std::unordered_map<std::uint64_t, entity::MachineSample> latest;
    for (auto& s : samples_->Latest()) latest.emplace(s.MachineId, std::move(s));
    std::unordered_map<std::uint64_t, std::int64_t> lastReachable;
    for (const auto& [id, time] : samples_->LastReachableTimes()) lastReachable[id] = time;
    std::unordered_map<std::uint64_t, std::vector<SeriesPoint>> hour;
    // Points are appended in the order the repository returns them; nothing is sorted here.
    for (const auto& p : samples_->BusiestCpuPerMinute(repository::SampleClock::now() - std::chrono::hours(1)))
      hour[p.MachineId].push_back({p.Time, p.Value});

    std::vector<FleetMachine> out;
    // The machine list drives the result: a machine without samples stays in it with no Latest,
    // LastReachable 0 and an empty Cpu, while samples of an id not in the list are left out.
    for (auto& m : samples_->Machines()) {
      FleetMachine f;
      f.Machine = std::move(m);
      const auto id = f.Machine.Id;
      // The maps are local, so their values are moved out rather than copied; this relies on each
      // machine id being listed once.
      if (const auto it = latest.find(id); it != latest.end()) f.Latest = std::move(it->second);
      if (const auto it = lastReachable.find(id); it != lastReachable.end()) f.LastReachable = it->second;
      if (const auto it = hour.find(id); it != hour.end()) f.Cpu = std::move(it->second);
      out.push_back(std::move(f));
    }
    return out;
  }

  std::map<std::string, std::vector<SeriesPoint>> History(std::uint64_t machineId,
                                                          repository::SampleClock::time_point from,
                                                          repository::SampleClock::time_point to,
                                                          std::size_t maxPoints) override {
    // Thinning to maxPoints happens after the read, which is given no limit itself, so a wide
    // range costs a large read however few points are asked for.
    return ChartSeries(samples_->Between(machineId, from, to), maxPoints);
  }

 private:
  const std::shared_ptr<repository::MachineSample> samples_;
};

}  // namespace

std::shared_ptr<IMachineSample> NewMachineSampleApp(std::shared_ptr<repository::MachineSample> samples) {
  return std::make_shared<machineSampleApp>(std::move(samples));
}

}  // namespace application
