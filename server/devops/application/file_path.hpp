#pragma once
// The lexical part of the rule that keeps file operations inside an entry.
#include <string>
#include <string_view>

namespace application {

/// The path reduced lexically: runs of "/" become one, "." segments are
/// dropped, ".." removes the segment before it (and is dropped at the root),
/// a trailing "/" is dropped. An empty result is "." (a relative path may
/// keep leading ".." segments).
std::string CleanPath(std::string_view path);

/// Whether the reduced path is the reduced entry path or lies below it; below
/// "/" lies every absolute path.
bool PathWithin(const std::string& entry, const std::string& path);

/// The path with "/" appended unless it already ends with one.
std::string DirPath(std::string path);

}  // namespace application
