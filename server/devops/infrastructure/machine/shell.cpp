/*
 * Loads shell scripts by name from one directory and keeps their text in memory, so that later
 * requests for a name skip the disk. shellDir is read without the lock, so it must be set before
 * other threads make requests.
 */
#include "server/devops/infrastructure/machine/shell.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/biz/assert.hpp"

namespace machine::detail {

namespace {

std::mutex shellMu;
std::map<std::string, std::string> shellCache;  // under shellMu
std::string shellDir = "./machine/shell";       // set before any request

}  // namespace

void SetShellDir(std::string dir) { shellDir = std::move(dir); }

std::string getShellContent(const std::string& name) {
  {
    std::lock_guard lock(shellMu);
    if (auto it = shellCache.find(name); it != shellCache.end() && !it->second.empty()) return it->second;
  }
  const std::string path = shellDir + "/" + name + ".sh";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) biz::ErrIsNil(path + ": " + std::strerror(errno), "获取shell文件失败");
  // The file was read without the lock, so two first requests may both read it; the later store
  // wins.
  std::lock_guard lock(shellMu);
  return shellCache[name] = text.str();
}

}  // namespace machine::detail
