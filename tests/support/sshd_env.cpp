/*
 * Gives tests the address, login and directory of an sshd run by a shell script, either from
 * variables already in the environment or from what the script's env command prints for a server
 * started here. Both sources pass through fromVariables, so they fill an SshdEnv in the same way.
 * PrivateSshd drives its server through ShellOutput, which turns a non-zero exit into an
 * exception, and names it to the script by the directory kept in env_.
 */
#include "tests/support/sshd_env.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

// A variable that is set but empty is refused like an unset one, so no field ends up silently
// blank.
std::string requireEnv(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) {
    throw std::runtime_error(std::string(name) +
                             " is not set: start a server with scripts/sshd.sh start DIR and export the "
                             "output of scripts/sshd.sh env DIR");
  }
  return value;
}

// Single quotes make the shell take everything literally except a quote itself, which is closed,
// escaped and reopened: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The lookup has to throw for a missing name, since no field is checked here; a port that does not
// start with a number makes std::stoi throw.
template <class Lookup>
SshdEnv fromVariables(Lookup lookup) {
  SshdEnv env;
  env.Host = lookup("KORVANE_TEST_SSH_HOST");
  env.Port = std::stoi(lookup("KORVANE_TEST_SSH_PORT"));
  env.User = lookup("KORVANE_TEST_SSH_USER");
  env.Password = lookup("KORVANE_TEST_SSH_PASSWORD");
  env.Dir = lookup("KORVANE_TEST_SSH_DIR");
  return env;
}

const std::string kScript = std::string(KORVANE_SOURCE_DIR) + "/scripts/sshd.sh";

}  // namespace

machine::ConnInfo SshdEnv::Conn(std::uint64_t id, std::string name) const {
  return machine::ConnInfo{id, std::move(name), Host, Port, User, Password};
}

SshdEnv SshdFromEnv() { return fromVariables(requireEnv); }

// Only standard output is captured, so the exception text holds the command and that output but
// not what went to stderr.
std::string ShellOutput(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  // pclose returns a wait status, not an exit code; WEXITSTATUS means something only after
  // WIFEXITED, as a shell killed by a signal has no exit code.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed: " + command + "\n" + out);
  }
  return out;
}

int OpenCount(const std::string& path) {
  // The "$" keeps longer paths with the same ending from matching, and "--" is needed because the
  // pattern starts with a dash. With no match grep prints 0 but exits with 1, which "|| true"
  // hides from ShellOutput.
  return std::stoi(ShellOutput("ls -l /proc/[0-9]*/fd/ 2>/dev/null | grep -c -- '-> " + path + "$' || true"));
}

PrivateSshd::PrivateSshd() {
  char dir[] = "/tmp/korvane-sshd-XXXXXX";
  if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
  try {
    script("start", dir);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so what a failed start left
    // behind is removed here; purge keeps its own errors to itself, and the first one is passed
    // on.
    purge(dir);
    throw;
  }
  // The exports that the tests of a shared server read from the environment.
  std::map<std::string, std::string> exports;
  std::istringstream lines(ShellOutput(kScript + " env " + quote(dir)));
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    // For "export KORVANE_TEST_SSH_PORT=2222" eq is 28, so the name is the 21 characters from
    // position 7. The value is all that follows the first "=", taken as it stands without shell
    // unquoting.
    if (line.rfind("export ", 0) == 0 && eq != std::string::npos) exports[line.substr(7, eq - 7)] = line.substr(eq + 1);
  }
  env_ = fromVariables([&exports](const char* name) {
    auto it = exports.find(name);
    if (it == exports.end()) throw std::runtime_error(std::string("sshd.sh env printed no ") + name);
    return it->second;
  });
}

PrivateSshd::~PrivateSshd() { purge(env_.Dir); }

// Runs from the destructor and from a catch block, where a second exception would end the program
// or hide the first, so errors are only printed. If the script fails, remove_all is not reached
// and the directory stays.
void PrivateSshd::purge(const std::string& dir) {
  try {
    script("purge", dir);
    std::filesystem::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cleaning up the sshd in %s failed: %s\n", dir.c_str(), e.what());
  }
}

// Output is discarded so that a daemon started by the script does not inherit ShellOutput's pipe,
// which would keep its read loop waiting for the end of the stream.
void PrivateSshd::script(const std::string& command, const std::string& dir) {
  ShellOutput(kScript + " " + command + " " + quote(dir) + " >/dev/null");
}

void PrivateSshd::Restart() { script("restart", env_.Dir); }

void PrivateSshd::Rekey() { script("rekey", env_.Dir); }

std::string PrivateSshd::AuthorizeNewKey(const std::string& type, const std::string& passphrase, bool pem) {
  const std::string file = env_.Dir + "/client_key_" + std::to_string(++clientKeys_);
  // The counter gives each pair a new file name, so ssh-keygen has nothing to overwrite. An empty
  // passphrase is quoted to '', which still reaches -N as an argument and avoids a prompt.
  ShellOutput("ssh-keygen -q -t " + type + (pem ? " -m PEM" : "") + " -N " + quote(passphrase) + " -C test -f " +
              quote(file));
  ShellOutput(kScript + " authorize " + quote(env_.Dir) + " " + quote(file + ".pub"));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void PrivateSshd::KeysOnly() { script("keys-only", env_.Dir); }

// Reads the file anew on each call and gives 0 when it is missing or holds no number. Check for 0
// before signalling: kill with PID 0 reaches the caller's own process group.
int PrivateSshd::Pid() const {
  std::ifstream in(env_.Dir + "/sshd.pid");
  int pid = 0;
  in >> pid;
  return pid;
}

// With -H there is no header, so each newline is one connection and empty output counts as 0.
// Matching the source port leaves out the client's end of a local connection.
int PrivateSshd::CountConnections() const {
  const std::string out =
      ShellOutput("ss -Htn state established '( sport = :" + std::to_string(env_.Port) + " )'");
  int lines = 0;
  for (char c : out) lines += c == '\n';
  return lines;
}

// Only makes up the path; the file is not created.
std::string PrivateSshd::NewKnownHostsFile() {
  return env_.Dir + "/known_hosts_" + std::to_string(++knownHostsFiles_);
}

}  // namespace testsupport
