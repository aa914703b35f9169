#pragma once
// One monitoring sample of a machine (never stored).
#include "base/model/model.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <string>

namespace entity {

struct MachineMonitor {
  std::uint64_t Id = 0;
  std::uint64_t MachineId = 0;
  float CpuRate = 0;    // per cent
  float MemRate = 0;    // per cent
  std::string SysLoad;  // load averages as the machine prints them
  model::Time CreateTime;
};
BOOST_DESCRIBE_STRUCT(MachineMonitor, (), (Id, MachineId, CpuRate, MemRate, SysLoad, CreateTime))

}  // namespace entity
