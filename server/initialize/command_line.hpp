#pragma once
// The command line of the console: one option, -e, naming the configuration
// file, read in the classic flag style.
#include <optional>
#include <ostream>
#include <string>

namespace initialize {

struct CommandLine {
  std::string ConfigPath = "./config.yml";
  /// Set when the process must end at once with this status (help: 0,
  /// a bad command line: 2).
  std::optional<int> Exit;
};

/// Reads the options in order: -e path, -e=path, --e path and --e=path name
/// the file (the last one wins); -h, -help and --help print the usage to out,
/// -version and --version the version;
/// an option that is not defined, a missing value or a malformed option
/// prints the reason and the usage to err. The options end at the first
/// argument that is not one (or after "--"); what follows is ignored.
CommandLine ParseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace initialize
