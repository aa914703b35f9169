#include "tests/support/private_mariadb.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace {

std::string readLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) throw std::runtime_error("cannot read " + file.string());
  return line;
}

}  // namespace

PrivateMariaDb::PrivateMariaDb() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kt_mariadb_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  env_.Dir = pattern;
  try {
    Start();
    env_.Host = "127.0.0.1";
    env_.Port = static_cast<unsigned>(std::stoul(readLine(env_.Dir + "/port")));
    env_.User = "korvane";
    env_.Password = readLine(env_.Dir + "/password");
  } catch (...) {
    std::system(("'" + std::string(KORVANE_SOURCE_DIR) + "/scripts/mariadb.sh' stop '" + env_.Dir + "' >/dev/null 2>&1").c_str());
    std::filesystem::remove_all(env_.Dir);
    throw;
  }
}

PrivateMariaDb::~PrivateMariaDb() {
  try {
    script("stop");
  } catch (const std::exception&) {
    // Removing the directory below is all that is left to do.
  }
  std::error_code ec;
  std::filesystem::remove_all(env_.Dir, ec);
}

void PrivateMariaDb::Restart() { script("restart"); }

void PrivateMariaDb::Stop() { script("stop"); }

void PrivateMariaDb::Start() { script("start"); }

void PrivateMariaDb::script(const std::string& command) const {
  const std::string line = "'" + std::string(KORVANE_SOURCE_DIR) + "/scripts/mariadb.sh' " + command + " '" + env_.Dir +
                           "' >/dev/null 2>>'" + env_.Dir + "/script.log'";
  if (std::system(line.c_str()) != 0)
    throw std::runtime_error("scripts/mariadb.sh " + command + " failed; see " + env_.Dir + "/script.log and error.log");
}

}  // namespace testsupport
