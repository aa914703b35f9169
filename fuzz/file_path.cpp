// The lexical part of the machine files' path rule: a reduced path is stable
// under reduction, holds no "." or ".." segment once absolute, and what lies
// within an entry starts with the entry's own reduced path.
#include "server/devops/application/file_path.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto split = in.find('\n');
  const std::string entry = application::CleanPath(in.substr(0, split));
  const std::string path = application::CleanPath(split == std::string_view::npos ? "" : in.substr(split + 1));
  if (application::CleanPath(path) != path) std::abort();
  if (!path.empty() && path.front() == '/' &&
      (path.find("/../") != std::string::npos || path.find("/./") != std::string::npos ||
       path.ends_with("/..") || path.ends_with("/.")))
    std::abort();
  if (application::PathWithin(entry, path) && entry != "/" && path.compare(0, entry.size(), entry) != 0) std::abort();
  return 0;
}
