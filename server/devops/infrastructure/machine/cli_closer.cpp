/*
 * Queues Clis for one detached thread, which frees them with the lock released, so that Take never
 * waits for a connection to close.
 */
#include "server/devops/infrastructure/machine/cli_closer.hpp"

#include <thread>
#include <utility>

namespace machine {

CliCloser::CliCloser() { std::thread([this] { loop(); }).detach(); }

void CliCloser::Take(Cli* cli) {
  {
    std::lock_guard lock(mu_);
    pending_.emplace_back(cli);
  }
  cv_.notify_all();
}

void CliCloser::Drain() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return pending_.empty() && !freeing_; });
}

void CliCloser::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return !pending_.empty(); });
    auto batch = std::exchange(pending_, {});
    // Set under the same lock that emptied pending_, so Drain cannot return while this batch is
    // still being freed.
    freeing_ = true;
    lock.unlock();
    batch.clear();  // closes them and joins their connections' threads
    lock.lock();
    freeing_ = false;
    cv_.notify_all();
  }
}

CliCloser& TheCliCloser() {
  static auto* const closer = new CliCloser;
  return *closer;
}

}  // namespace machine
