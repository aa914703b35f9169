/*
 * Reads the memory, thread count and CPU time of a process from the text files under /proc/PID. A
 * process that is gone yields 0 and no exception, because a file that cannot be opened simply
 * gives no text.
 */
#include "tests/support/proc_stat.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

namespace {

/// The number in the line of /proc/PID/status that starts with key (0 when absent).
std::uint64_t StatusValue(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  return 0;
}

}  // namespace

// The kernel reports VmRSS in units of 1024 bytes.
std::uint64_t RssBytes(pid_t pid) { return StatusValue(pid, "VmRSS:") * 1024; }

unsigned ThreadCount(pid_t pid) { return static_cast<unsigned>(StatusValue(pid, "Threads:")); }

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or parentheses, so splitting starts
  // after the last one; the first field there is number 3.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  // Both values are clock ticks: at 100 per second, 250 + 50 ticks give 3.0.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace testsupport
