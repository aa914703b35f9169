#pragma once
// One status sample of a machine as the sampler stores it (t_machine_sample).
#include <boost/describe.hpp>

#include <cstdint>
#include <string>

namespace entity {

struct MachineSample {
  std::uint64_t MachineId = 0;
  std::int64_t Time = 0;  // milliseconds since the epoch
  bool Reachable = false;
  std::string Error;  // why the machine could not be read; empty when reachable
  double CpuUs = 0;   // per cent
  double CpuSy = 0;
  double CpuId = 0;
  double CpuWa = 0;
  std::int64_t MemTotal = 0;  // KiB
  std::int64_t MemUsed = 0;
  std::int64_t MemAvail = 0;
  std::int64_t SwapTotal = 0;
  std::int64_t SwapUsed = 0;
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
  int Tasks = 0;
  int Users = 0;
  int Cores = 0;  // 0: not known
  std::string Uptime;
};
BOOST_DESCRIBE_STRUCT(MachineSample, (),
                      (MachineId, Time, Reachable, Error, CpuUs, CpuSy, CpuId, CpuWa, MemTotal, MemUsed, MemAvail,
                       SwapTotal, SwapUsed, Load1, Load5, Load15, Tasks, Users, Cores, Uptime))

}  // namespace entity
