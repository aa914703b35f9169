#pragma once
// The closer: a thread that frees the Clis whose last lease went where no one
// may wait for a connection to close, on the Cli's own connection thread
// (which cannot wait for itself) or on an I/O thread of the listener (which
// must not block). Freeing a Cli closes it and joins its connection's thread.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "server/devops/infrastructure/machine/machine.hpp"

namespace machine {

class CliCloser {
 public:
  /// Starts the closer's thread, which runs for the process's whole life.
  CliCloser();
  CliCloser(const CliCloser&) = delete;
  CliCloser& operator=(const CliCloser&) = delete;

  /// Takes cli (the last owner let go of it) to be freed on the closer's
  /// thread. Any thread.
  void Take(Cli* cli);
  /// Waits until every Cli taken so far is freed. Not on the closer's thread.
  void Drain();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Cli>> pending_;  // under mu_
  bool freeing_ = false;                       // under mu_
};

/// The process's one closer, started on first use and never destroyed (its
/// thread waits on it until the process ends).
CliCloser& TheCliCloser();

}  // namespace machine
