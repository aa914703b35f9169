#pragma once
// What /proc tells about a process: resident memory, threads and CPU time.
#include <cstdint>
#include <sys/types.h>

namespace testsupport {

/// Resident set size in bytes (0 when unknown).
std::uint64_t RssBytes(pid_t pid);
/// Threads of the process (0 when unknown).
unsigned ThreadCount(pid_t pid);
/// User plus system CPU time in seconds.
double CpuSeconds(pid_t pid);

}  // namespace testsupport
