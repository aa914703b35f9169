#pragma once
// The structured logger: levels, key-value fields, the caller's source
// location and the line format (LogFormatter), or JSON lines (JsonFormatter). Each logger writes a line with
// one write(2) under its own lock, so lines never interleave.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logger {

enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

/// Key-value pairs of a line, in the order given.
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Entry {
  Level level = Level::Info;
  std::string message;
  Fields fields;
  const char* file = nullptr;  // null: no source location
  std::uint32_t line = 0;
};

/// Raised after a panic-level line has been written.
struct PanicError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char* LevelName(Level level);

class LogFormatter {
 public:
  /// The complete line for one entry, ending with a line break.
  std::string Format(const Entry& entry) const;
};

/// One JSON object per line for log shippers: time (local, with its UTC
/// offset, milliseconds), level (lower case), caller (cut like the line
/// format's path), msg, then the fields as string members in their order.
class JsonFormatter {
 public:
  std::string Format(const Entry& entry) const;
};

/// What the configuration's log section chooses for every logger.
struct Settings {
  std::optional<Level> level;  // none: each logger's own level
  bool json = false;
};

/// The level a log.level value names: debug, info, warn (or warning), error;
/// none for any other text.
std::optional<Level> ParseLevel(std::string_view name);

/// The process-wide settings, applied to the loggers made after it.
void UseSettings(Settings settings);
const Settings& CurrentSettings();

class Logger {
 public:
  /// Writes to file descriptor fd (standard error by default).
  explicit Logger(Level level, int fd = 2, bool json = false) : level_(level), fd_(fd), json_(json) {}

  bool Enabled(Level level) const { return level <= level_; }
  /// True when lines are JSON objects rather than the line format.
  bool Json() const { return json_; }
  void Write(const Entry& entry);

  void Log(Level level, std::string msg, Fields fields = {},
           std::source_location loc = std::source_location::current());
  void Debug(std::string msg, std::source_location loc = std::source_location::current()) {
    Log(Level::Debug, std::move(msg), {}, loc);
  }
  void Info(std::string msg, std::source_location loc = std::source_location::current()) {
    Log(Level::Info, std::move(msg), {}, loc);
  }
  void Warn(std::string msg, std::source_location loc = std::source_location::current()) {
    Log(Level::Warning, std::move(msg), {}, loc);
  }
  void Error(std::string msg, std::source_location loc = std::source_location::current()) {
    Log(Level::Error, std::move(msg), {}, loc);
  }
  /// Writes the line, then raises PanicError with the message.
  [[noreturn]] void Panic(const std::string& msg, std::source_location loc = std::source_location::current());

 private:
  Level level_;
  int fd_;
  bool json_;
  std::mutex mu_;
};

/// The program logger (level debug) and the operation logger (level info),
/// each under the current settings (a configured level replaces both).
std::shared_ptr<Logger> NewProgramLogger(int fd = 2);
std::shared_ptr<Logger> NewOperationLogger(int fd = 2);

}  // namespace logger
