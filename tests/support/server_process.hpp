#pragma once
// Starts a server binary as a child process with its output captured in files,
// and stops it again when the fixture goes away.
#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

/// A fresh directory below the system's temp dir, removed by its destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  /// Writes a file below the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

/// A TCP port on 127.0.0.1 that refuses connections: bound (without
/// SO_REUSEADDR) and never listened on, so no other process can take it while
/// the object lives. For settings that must name a server that is not there.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  unsigned short Port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

class ServerProcess {
 public:
  ServerProcess(std::string binary, std::vector<std::string> args, std::string workdir);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  /// Waits for the process to end; its exit status, or nothing on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  /// Waits until standard error contains text; false on time-out or exit.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  /// Waits until the port accepts connections.
  bool WaitForPort(unsigned short port, std::chrono::milliseconds timeout);
  /// Waits for the console's start-up line ("Listening and serving HTTP on
  /// :PORT", logged once bound when its configuration says port 0) and
  /// returns the port; nothing on time-out or exit.
  std::optional<unsigned short> WaitForListening(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;
  bool Running();
  pid_t Pid() const { return pid_; }
  void Kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
};

/// The path of the console binary built beside the tests.
std::string ConsoleBinary();
/// The path of the test server (the console plus test-only routes).
std::string TestServerBinary();

}  // namespace testsupport
