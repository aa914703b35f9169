#pragma once
// Loading the YAML configuration file.
#include <string>

namespace config { struct Config; }

namespace utils {

/// Reads and parses the file into out. Returns the empty text on success, the
/// read error's text, or "无法解析 [path] -- " followed by the parser's text.
std::string LoadYml(const std::string& path, config::Config& out);

}  // namespace utils
