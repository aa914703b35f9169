#pragma once
// What /proc tells about a process: resident memory and CPU time.
#include <cstdint>
#include <sys/types.h>

namespace testsupport {

/// Resident set size in bytes (0 when unknown).
std::uint64_t RssBytes(pid_t pid);
/// User plus system CPU time in seconds.
double CpuSeconds(pid_t pid);

}  // namespace testsupport
