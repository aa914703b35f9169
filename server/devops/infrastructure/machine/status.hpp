#pragma once
// A machine's state as `top` shows it in its five header lines.
#include <boost/describe.hpp>

#include <cstdint>
#include <string>

namespace machine {

struct Top {
  std::string Time;  // clock time of the reading
  std::string Up;    // uptime text: "5 days  3:02", "3:02", "47 min"
  int NowUsers = 0;
  float OneMinLoadavg = 0;
  float FiveMinLoadavg = 0;
  float FifteenMinLoadavg = 0;
  int TotalTask = 0;
  int RunningTask = 0;
  int SleepingTask = 0;
  int StoppedTask = 0;
  int ZombieTask = 0;
  float CpuUs = 0;
  float CpuSy = 0;
  float CpuNi = 0;
  float CpuId = 0;
  float CpuWa = 0;
  float CpuHi = 0;
  float CpuSi = 0;
  float CpuSt = 0;
  // Memory and swap in KiB, whatever unit top printed.
  std::int64_t TotalMem = 0;
  std::int64_t FreeMem = 0;
  std::int64_t UsedMem = 0;
  std::int64_t CacheMem = 0;
  std::int64_t TotalSwap = 0;
  std::int64_t FreeSwap = 0;
  std::int64_t UsedSwap = 0;
  std::int64_t AvailMem = 0;
};
BOOST_DESCRIBE_STRUCT(Top, (),
                      (Time, Up, NowUsers, OneMinLoadavg, FiveMinLoadavg, FifteenMinLoadavg, TotalTask, RunningTask,
                       SleepingTask, StoppedTask, ZombieTask, CpuUs, CpuSy, CpuNi, CpuId, CpuWa, CpuHi, CpuSi, CpuSt,
                       TotalMem, FreeMem, UsedMem, CacheMem, TotalSwap, FreeSwap, UsedSwap, AvailMem))

struct SystemVersion {
  std::string Version;
};
BOOST_DESCRIBE_STRUCT(SystemVersion, (), (Version))

/// Reads the first five lines of `top -b -n 1`. The classic layout (memory
/// in KiB) is read as it is; the layout of current procps (trailing blanks,
/// memory in MiB or another binary unit with one decimal) is first brought
/// into the classic one, the memory converted to KiB. A text of another shape
/// throws std::out_of_range; a value that is not a number raises the business
/// error "解析top出错" (the cause is logged).
Top ParseTop(const std::string& output);

}  // namespace machine
