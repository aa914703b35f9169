#pragma once
// The status sampler: reads every registered machine's status at a fixed
// interval and stores it (repository::MachineSample), so that the console
// can show the fleet at a glance and each machine's history.
//
// One sampler for all instances on one database: only the instance whose
// connection holds the MySQL named lock "korvane-sampler-<md5 of the
// schema name>" samples. Every interval each instance checks the lock on a
// connection of its own (a pool of one, kept open): the holder goes on, the
// others try to take it without waiting. The server frees the lock when the
// holder's connection ends (the instance stopped or died), so another
// instance takes over at its next check, within one interval.
//
// Each round lists the machines and hands every one that is not being read
// to a pool of `parallel` workers; a machine still being read from the
// round before is skipped, so no machine is read twice at once, and a slow
// or unreachable machine holds up only its own worker. A machine is read as
// the status route reads it: a lease of its cached client (machine::GetCli,
// the cache's idle rules apply) held for the reading, `top`, ParseTop. A failure is stored as an unreachable
// sample with the error text. The core count comes from `nproc` once per
// machine and sampler.
//
// At taking the lock and then every 10 minutes the holder sweeps the table:
// samples older than the retention go, older than a day are thinned to one
// per machine and 10 minutes, samples of removed machines go.
#include <chrono>
#include <cstddef>
#include <memory>

namespace model { class Db; }
namespace repository { class MachineSample; }

namespace application {

class IMachine;

struct SamplerSettings {
  std::chrono::seconds Interval{60};
  std::size_t Parallel = 8;
  std::chrono::hours Retention{24 * 7};
};

class StatusSampler {
 public:
  /// Starts sampling on its own threads; lockDb is a handle of one
  /// connection (MaxOpen 1, MaxIdle 1) on the console's database, used for
  /// the named lock only. The machines to read and the samples go through
  /// samples.
  static std::unique_ptr<StatusSampler> Start(SamplerSettings settings, std::shared_ptr<model::Db> lockDb,
                                              std::shared_ptr<IMachine> machines,
                                              std::shared_ptr<repository::MachineSample> samples);
  /// Stops: no new reading starts, the readings under way are waited for,
  /// then the lock's connection closes (and with it the lock).
  virtual ~StatusSampler() = default;
};

/// The sampler the configuration asks for (server.status-sample-interval,
/// status-sample-parallel, status-retention-days), started on the
/// configuration's database; nothing when the interval is 0 or less.
std::unique_ptr<StatusSampler> StartConfiguredSampler(std::shared_ptr<IMachine> machines,
                                                      std::shared_ptr<repository::MachineSample> samples);

}  // namespace application
