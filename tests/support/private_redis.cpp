/*
 * Runs redis-server as a child process on a loopback port and counts it as up once its output
 * holds the ready line. The constructor moves to another candidate port after each failed try,
 * while Start keeps the port already chosen.
 */
#include "tests/support/private_redis.hpp"

#include "tests/support/wait_for.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace testsupport {

PrivateRedis::PrivateRedis(bool persistent) : dir_("kv-redis"), persistent_(persistent) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The temporary ClosedPort releases the port at the end of this statement, which lets redis
    // bind it.
    port_ = ClosedPort().Port();
    if (tryStart()) return;
  }
  throw std::runtime_error("redis did not start:\n" + proc_->Stdout());
}

void PrivateRedis::Start() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (tryStart()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("redis did not start again:\n" + proc_->Stdout());
}

// Ends the process but leaves dir_ in place, so a persistent server finds its append-only file on
// the next Start.
void PrivateRedis::Stop() { proc_.reset(); }

bool PrivateRedis::tryStart() {
  std::vector<std::string> args{"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--dir",
                                dir_.Path()};
  if (persistent_) {
    args.insert(args.end(), {"--appendonly", "yes", "--appendfsync", "always"});
  } else {
    args.insert(args.end(), {"--appendonly", "no"});
  }
  proc_ = std::make_unique<ServerProcess>("/usr/bin/redis-server", args, dir_.Path());
  const bool ready = WaitFor([this] {
    // An exit also ends the wait, so Running() is asked again below.
    return proc_->Stdout().find("Ready to accept connections") != std::string::npos || !proc_->Running();
  });
  return ready && proc_->Running();
}

}  // namespace testsupport
