#include "base/logger/logger.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string_view>
#include <unistd.h>

namespace logger {

const char* LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
    case Level::Error: return "ERROR";
    case Level::Warning: return "WARNING";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

namespace {

// The path below the project directory: the text after the first "korvane/",
// up to the next one; the whole path when it has none.
std::string_view CutPath(std::string_view path) {
  constexpr std::string_view marker = "korvane/";
  const auto first = path.find(marker);
  if (first == std::string_view::npos) return path;
  auto rest = path.substr(first + marker.size());
  const auto next = rest.find(marker);
  return next == std::string_view::npos ? rest : rest.substr(0, next);
}

}  // namespace

std::string LogFormatter::Format(const Entry& entry) const {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t tt = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string line = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} [{}]", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, LevelName(entry.level));
  if (entry.file != nullptr) line += fmt::format(" [{}:{}]", CutPath(entry.file), entry.line);
  for (const auto& [k, v] : entry.fields) line += fmt::format(" [{}={}]", k, v);
  line += " : ";
  line += entry.message;
  line += '\n';
  return line;
}

void Logger::Write(Entry entry) {
  if (!Enabled(entry.level)) return;
  const std::string line = formatter_.Format(entry);
  std::lock_guard lock(mu_);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Logger::Log(Level level, std::string msg, Fields fields, std::source_location loc) {
  Write(Entry{level, std::move(msg), std::move(fields), loc.file_name(), loc.line()});
}

void Logger::Panic(std::string msg, std::source_location loc) {
  Log(Level::Panic, msg, {}, loc);
  throw PanicError(msg);
}

std::shared_ptr<Logger> NewProgramLogger(int fd) { return std::make_shared<Logger>(Level::Debug, fd); }

std::shared_ptr<Logger> NewOperationLogger(int fd) { return std::make_shared<Logger>(Level::Info, fd); }

}  // namespace logger
