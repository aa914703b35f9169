/*
 * Turns log entries into text or JSON lines and writes them to a file descriptor. Log and Panic
 * build an entry and pass it to Write, which drops it by level, picks the formatter and sends the
 * line out. The process-wide settings are read only when one of the two factory functions makes a
 * logger, so UseSettings has to run before them.
 */
#include "base/logger/logger.hpp"

#include "base/utils/json_text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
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
  // "/src/korvane/base/a.cpp" becomes "base/a.cpp".
  constexpr std::string_view marker = "korvane/";
  const auto first = path.find(marker);
  if (first == std::string_view::npos) return path;
  auto rest = path.substr(first + marker.size());
  const auto next = rest.find(marker);
  return next == std::string_view::npos ? rest : rest.substr(0, next);
}

// The local time now, broken down, and its milliseconds.
std::pair<std::tm, int> Now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t tt = system_clock::to_time_t(now);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so threads logging at once don't share localtime's
  // static buffer.
  localtime_r(&tt, &tm);
  return {tm, static_cast<int>(ms)};
}

Settings settings;

}  // namespace

// Names match in lower case only; panic, fatal and trace can't be chosen by name.
std::optional<Level> ParseLevel(std::string_view name) {
  if (name == "debug") return Level::Debug;
  if (name == "info") return Level::Info;
  if (name == "warn" || name == "warning") return Level::Warning;
  if (name == "error") return Level::Error;
  return std::nullopt;
}

void UseSettings(Settings s) { settings = s; }

const Settings& CurrentSettings() { return settings; }

std::string JsonFormatter::Format(const Entry& entry) const {
  const auto [tm, ms] = Now();
  // tm_gmtoff counts seconds east of UTC. The sign is printed apart from the digits, hence labs:
  // -12600 s is -210 minutes and prints as "-03:30".
  const long offset = tm.tm_gmtoff / 60;
  std::string line = fmt::format(R"({{"time":"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}","level":)",
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                                 offset < 0 ? '-' : '+', std::labs(offset) / 60, std::labs(offset) % 60);
  std::string level = LevelName(entry.level);
  // Shifting each character from 'A' to 'a' works only while LevelName returns nothing but A to Z.
  for (auto& ch : level) ch = static_cast<char>(ch - 'A' + 'a');
  utils::AppendJsonString(line, level);
  if (entry.file != nullptr) {
    line += R"(,"caller":)";
    utils::AppendJsonString(line, fmt::format("{}:{}", CutPath(entry.file), entry.line));
  }
  line += R"(,"msg":)";
  utils::AppendJsonString(line, entry.message);
  for (const auto& [k, v] : entry.fields) {
    line += ',';
    utils::AppendJsonString(line, k);
    line += ':';
    utils::AppendJsonString(line, v);
  }
  line += "}\n";
  return line;
}

std::string LogFormatter::Format(const Entry& entry) const {
  const auto [tm, ms] = Now();
  std::string line = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} [{}]", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, LevelName(entry.level));
  if (entry.file != nullptr) line += fmt::format(" [{}:{}]", CutPath(entry.file), entry.line);
  for (const auto& [k, v] : entry.fields) line += fmt::format(" [{}={}]", k, v);
  line += " : ";
  line += entry.message;
  line += '\n';
  return line;
}

void Logger::Write(const Entry& entry) {
  if (!Enabled(entry.level)) return;
  // Formatted before the lock is taken, so threads wait only for the output itself; two lines may
  // therefore land in the opposite order to their times.
  const std::string line = json_ ? JsonFormatter().Format(entry) : LogFormatter().Format(entry);
  std::lock_guard lock(mu_);
  std::string_view rest = line;
  // write may take only part of the line, so the rest is sent under the same lock. An interrupted
  // call is repeated; on another error the remainder is dropped and the caller isn't told.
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

// Panic is the lowest enumerator, so Enabled lets it through at every logger level. Passing loc on
// keeps the caller's location in the line instead of this function's.
void Logger::Panic(const std::string& msg, std::source_location loc) {
  Log(Level::Panic, msg, {}, loc);
  throw PanicError(msg);
}

std::shared_ptr<Logger> NewProgramLogger(int fd) {
  return std::make_shared<Logger>(settings.level.value_or(Level::Debug), fd, settings.json);
}

std::shared_ptr<Logger> NewOperationLogger(int fd) {
  return std::make_shared<Logger>(settings.level.value_or(Level::Info), fd, settings.json);
}

}  // namespace logger
