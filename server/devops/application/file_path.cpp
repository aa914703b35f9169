/*
 * Works on path text alone and asks no machine, so symbolic links go unseen; PathWithin compares
 * the form CleanPath yields, and DirPath readies a directory for a name to be appended.
 */
#include "server/devops/application/file_path.hpp"

#include <vector>

namespace application {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i < path.size()) {
    const auto end = std::min(path.find('/', i), path.size());
    const auto seg = path.substr(i, end - i);
    i = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A kept ".." cannot be cancelled by the next one: "../.." stays whole, while "a/../b"
      // becomes "b" and "/../a" becomes "/a".
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(seg);
      }
      continue;
    }
    segments.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (k > 0) out += '/';
    out += segments[k];
  }
  return out.empty() ? "." : out;
}

bool PathWithin(const std::string& entry, const std::string& path) {
  if (entry == "/") return !path.empty() && path.front() == '/';
  // The slash check keeps "/data2" out of "/data".
  return path == entry || (path.size() > entry.size() && path.compare(0, entry.size(), entry) == 0 &&
                           path[entry.size()] == '/');
}

std::string DirPath(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

}  // namespace application
