#include "server/devops/infrastructure/machine/status.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <string_view>
#include <vector>

#include "base/biz/assert.hpp"
#include "base/global/global.hpp"
#include "base/logger/logger.hpp"
#include "base/utils/map2struct.hpp"
#include "base/utils/str_utils.hpp"
#include "server/devops/infrastructure/machine/machine.hpp"
#include "server/devops/infrastructure/machine/shell.hpp"

namespace machine {

namespace {

// The classic header of top (procps 3.3 with memory in KiB), line by line.
constexpr std::string_view kTopTemplate =
    "top - {upAndUsers},  load average: {loadavg}\n"
    "Tasks:{totalTask} total,{runningTask} running,{sleepingTask} sleeping,{stoppedTask} stopped,{zombieTask} zombie\n"
    "%Cpu(s):{cpuUs} us,{cpuSy} sy,{cpuNi} ni,{cpuId} id,{cpuWa} wa,{cpuHi} hi,{cpuSi} si,{cpuSt} st\n"
    "KiB Mem :{totalMem} total,{freeMem} free,{usedMem} used,{cacheMem} buff/cache\n"
    "KiB Swap:{totalSwap} total,{freeSwap} free,{usedSwap} used. {availMem} avail Mem \n";

constexpr std::string_view kMonitorTemplate = "cpuRate:{cpuRate}%,memRate:{memRate}%,sysLoad:{sysLoad}\n";

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> pieces;
  for (std::size_t from = 0;;) {
    const auto at = text.find(sep, from);
    pieces.emplace_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return pieces;
    from = at + 1;
  }
}

template <class T>
T numberOr0(std::string_view text) {
  T v{};
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
  return err == std::errc() && end == text.data() + text.size() ? v : T{};
}

// 1024 to the power of the unit's place after KiB: MiB 1, GiB 2, ...
int unitPower(char unit) {
  constexpr std::string_view units = "KMGTPE";
  const auto at = units.find(unit);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// A memory or swap line of top in another binary unit than KiB, with the
// numbers in KiB (rounded to whole KiB); other lines unchanged.
std::string memoryLineInKiB(const std::string& line) {
  const bool memory = line.size() > 8 && line.compare(1, 7, "iB Mem ") == 0;
  const bool swap = line.size() > 8 && line.compare(1, 8, "iB Swap:") == 0;
  const int power = unitPower(line.empty() ? ' ' : line[0]);
  if (!(memory || swap) || power <= 0) return line;
  std::string out = "K" + line.substr(1, 8);
  for (std::size_t i = 9; i < line.size();) {
    if (line[i] < '0' || line[i] > '9') {
      out += line[i++];
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == '.')) ++end;
    const double value = numberOr0<double>(std::string_view(line).substr(i, end - i));
    out += std::to_string(std::llround(value * std::pow(1024.0, power)));
    i = end;
  }
  return out;
}

// The header of current procps as the classic layout prints it: no blanks at
// the ends of the lines but the one after "avail Mem", memory in KiB.
std::string classicLayout(const std::string& output) {
  std::string out;
  auto lines = split(output, '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto& line = lines[i];
    line.erase(line.find_last_not_of(' ') + 1);
    line = memoryLineInKiB(line);
    if (line.ends_with(" avail Mem")) line += ' ';
    out += line;
    if (i + 1 < lines.size()) out += '\n';
  }
  return out;
}

std::string textOf(const utils::AnyMap& values, const std::string& key) {
  const auto it = values.find(key);
  return it == values.end() ? std::string() : std::any_cast<std::string>(it->second);
}

// "10:20:30 up 5 days,  3:02,  2 users": the clock time, then after "up" the
// uptime pieces and the user count as the last piece. A machine up for days
// has two uptime pieces (days, then hours:minutes or minutes), joined as the
// first one trimmed and the second as it is ("5 days  3:02"); one up for less
// than a day has one ("3:02", "47 min").
void readUpAndUsers(const std::string& upAndUsers, Top& top) {
  const auto up = upAndUsers.find("up");
  top.Time = utils::StrTrim(upAndUsers.substr(0, up));
  if (up == std::string::npos) return;
  const auto pieces = split(std::string_view(upAndUsers).substr(up + 2), ',');
  top.Up = utils::StrTrim(pieces[0]);
  if (pieces.size() < 2) return;
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) top.Up += pieces[i];
  const std::string users = utils::StrTrim(pieces.back());
  top.NowUsers = numberOr0<int>(std::string_view(users).substr(0, users.find(' ')));
}

void readLoadavg(const std::string& loadavg, Top& top) {
  const auto pieces = split(loadavg, ',');
  float* const fields[] = {&top.OneMinLoadavg, &top.FiveMinLoadavg, &top.FifteenMinLoadavg};
  for (std::size_t i = 0; i < 3 && i < pieces.size(); ++i) *fields[i] = numberOr0<float>(utils::StrTrim(pieces[i]));
}

}  // namespace

Top ParseTop(const std::string& output) {
  utils::AnyMap values;
  utils::ReverStrTemplate(kTopTemplate, classicLayout(output), values);
  Top top;
  readUpAndUsers(textOf(values, "upAndUsers"), top);
  readLoadavg(textOf(values, "loadavg"), top);
  biz::ErrIsNil(utils::Map2Struct(values, &top), "解析top出错");
  return top;
}

Top Cli::GetTop() { return ParseTop(Run("top -b -n 1 | head -5")); }

std::optional<entity::MachineMonitor> Cli::GetMonitorInfo() {
  const std::string shell = detail::getShellContent("monitor");
  std::string output;
  try {
    output = Run(shell);
  } catch (const SshError&) {
    return std::nullopt;
  }
  utils::AnyMap values;
  utils::ReverStrTemplate(kMonitorTemplate, output, values);
  entity::MachineMonitor sample;
  if (const auto err = utils::Map2Struct(values, &sample); !err.empty()) {
    global::Log->Error("解析machine monitor: " + err);
    return std::nullopt;
  }
  sample.MachineId = machine_.Id;
  sample.CreateTime = std::chrono::system_clock::now();
  return sample;
}

std::string Cli::GetSystemInfo() { return Run(detail::getShellContent("system_info")); }

SystemVersion Cli::GetSystemVersion() {
  try {
    return SystemVersion{Run("cat /etc/redhat-release")};
  } catch (const CommandFailed&) {
    return SystemVersion{};  // not a Red Hat family system
  }
}

std::string Cli::GetProcessByName(const std::string&) { return Run(detail::getShellContent("sys_info")); }

}  // namespace machine
