/*
 * Tells systemd when the service is ready and when it stops, and feeds the watchdog while the
 * console's own listener answers. NotifyReady starts a detached thread only if a watchdog interval
 * is set; the thread probes with Answers and pings only after a 200, so a listener that hangs
 * makes the pings stop. NotifyStopping sets the flag under mu and wakes the thread, which then
 * ends.
 */
#include "base/starter/service_notify.hpp"

#include "base/global/global.hpp"
#include "base/logger/logger.hpp"

#include <systemd/sd-daemon.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

namespace starter {

namespace {

std::mutex mu;
std::condition_variable wake;
bool stopping = false;

// True when GET /healthz on the console's own listener answers 200 within
// `limit` (connect, write and read each bounded by it).
bool Answers(const std::string& host, unsigned short port, std::chrono::microseconds limit) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // Only numeric addresses pass, as inet_pton resolves no names: "localhost" ends in false.
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return false;
  }
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Splits microseconds into seconds and a rest: 2500000 becomes 2 s and 500000 us.
  timeval tv{static_cast<time_t>(limit.count() / 1000000), static_cast<suseconds_t>(limit.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    constexpr std::string_view req = "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    // Without MSG_NOSIGNAL, a peer that has closed the connection would raise SIGPIPE, which by
    // default ends the process.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[64];
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      ok = n >= 12 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

void NotifyReady(const std::string& host, unsigned short port) {
  sd_notify(0, "READY=1");
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  // Any address of the listener reaches it from here; every interface is
  // reached on the loopback one.
  std::string probe = host;
  if (probe.empty() || probe == "0.0.0.0") probe = "127.0.0.1";
  if (probe == "::") probe = "::1";
  // Half the watchdog's interval: 30 s gives 15 s, both the pause between probes and the limit on
  // each socket call.
  const auto every = std::chrono::microseconds(usec / 2);
  std::thread([probe, port, every] {
    std::unique_lock lock(mu);
    while (!stopping) {
      // The probe runs unlocked so that NotifyStopping need not wait for the network; the flag is
      // therefore read again afterwards, before any ping.
      lock.unlock();
      const bool alive = Answers(probe, port, every);
      lock.lock();
      if (stopping) break;
      if (alive) {
        sd_notify(0, "WATCHDOG=1");
      } else {
        global::Log->Warn("watchdog: GET /healthz on the console's own listener did not answer 200");
      }
      // The predicate ends the pause at once on a stop and ignores spurious wake-ups.
      wake.wait_for(lock, every, [] { return stopping; });
    }
  }).detach();
}

void NotifyStopping() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  wake.notify_all();
  sd_notify(0, "STOPPING=1");
}

}  // namespace starter
