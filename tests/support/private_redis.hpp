#pragma once
// A private redis-server on 127.0.0.1 for the tests of the shared permission
// store. Redis cannot report a port the system chose, so it is given a
// candidate port and, when another process holds that port (redis ends with
// "Address already in use"), a new one; a restart keeps the port, tried again
// while it is still held.
#include "tests/support/server_process.hpp"

#include <memory>

namespace testsupport {

class PrivateRedis {
 public:
  /// persistent: every write is appended to a file with fsync, so that a
  /// restart (even after SIGKILL) keeps the data; otherwise nothing is kept.
  explicit PrivateRedis(bool persistent = false);
  /// Starts it again after Stop, on the same port.
  void Start();
  void Stop();
  unsigned short Port() const { return port_; }

 private:
  bool tryStart();
  TempDir dir_;
  bool persistent_;
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> proc_;
};

}  // namespace testsupport
