#pragma once
// The command line of the console: -e naming the configuration file, and the
// tasks run instead of serving, read in the classic flag style.
#include <optional>
#include <ostream>
#include <string>

namespace initialize {

/// What the process does: serve, or one task that ends it.
enum class Task {
  Serve,
  Migrate,          // -migrate: bring the database's tables to this version
  PrintSchema,      // -schema: print the SQL of a fresh database at this version
  RotateSecretKey,  // -rotate-secret-key: a new secret_key, stored secrets re-sealed
};

struct CommandLine {
  std::string ConfigPath = "./config.yml";
  initialize::Task Job = Task::Serve;
  /// Set when the process must end at once with this status (help: 0,
  /// a bad command line: 2).
  std::optional<int> Exit;
};

/// Reads the options in order: -e path, -e=path, --e path and --e=path name
/// the file (the last one wins); -h, -help and --help print the usage to out,
/// -version and --version the version; -migrate, -schema and
/// -rotate-secret-key (with one or two dashes) choose the task, the last one wins;
/// an option that is not defined, a missing value or a malformed option
/// prints the reason and the usage to err. The options end at the first
/// argument that is not one (or after "--"); what follows is ignored.
CommandLine ParseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace initialize
