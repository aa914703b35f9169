/*
 * Runs a database server in a fresh temporary directory by way of a shell script and hands tests
 * the connection settings the script leaves there. The constructor starts the server before it
 * reads the port and password files, since both reads throw when there is no line to read.
 * Starting, stopping and restarting go through script(), which turns a non-zero exit into an
 * exception carrying the ends of the logs.
 */
#include "tests/support/private_mariadb.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
  // real directory name.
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
    // A constructor that throws gets no destructor call, so the cleanup happens here. The command
    // is run directly because script() could throw and replace the exception being handled.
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
  const std::string log = env_.Dir + "/script.log";
  const std::string line = "'" + std::string(KORVANE_SOURCE_DIR) + "/scripts/mariadb.sh' " + command + " '" + env_.Dir +
                           "' >/dev/null 2>'" + log + "'";
  if (std::system(line.c_str()) != 0) {
    std::string text;
    for (const char* name : {"/script.log", "/install.log", "/error.log"}) {
      std::ifstream in(env_.Dir + name);
      const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Keeps the last 1500 bytes: a log of 4000 is cut at offset 2500, a shorter or absent one is
      // taken from 0.
      text += std::string("\n--- ") + name + "\n" + all.substr(all.size() > 1500 ? all.size() - 1500 : 0);
    }
    throw std::runtime_error("scripts/mariadb.sh " + command + " failed:" + text);
  }
}

}  // namespace testsupport
