#pragma once
// One-time tickets that open a web terminal: the page asks for one with its
// token and opens the socket with the ticket, so that the token never travels
// in a WebSocket URL. Held in this process's memory only.
#include "base/cache/timed_cache.hpp"
#include "base/model/model.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace application {

class TerminalTickets {
 public:
  /// Tickets live `lifetime`; at most `capacity` are held at once.
  TerminalTickets(std::chrono::nanoseconds lifetime, std::size_t capacity, cache::Clock clock = cache::SystemNow);

  /// A new ticket (64 hexadecimal digits of 32 random bytes) for the account,
  /// which passed the terminal's permission check, and the machine; throws a
  /// business error when `capacity` live tickets are held already.
  std::string Issue(const model::LoginAccount& account, std::uint64_t machineId);
  /// The account of a live ticket issued for the machine. The ticket is gone
  /// afterwards, whether it was for this machine or not.
  std::optional<model::LoginAccount> Take(const std::string& ticket, std::uint64_t machineId);

 private:
  struct Held {
    model::LoginAccount Account;
    std::uint64_t MachineId = 0;
    std::int64_t Expires = 0;  // nanoseconds since the epoch
  };
  /// Drops the expired tickets; the caller holds mu_.
  void sweep(std::int64_t now);

  const std::int64_t lifetime_;
  const std::size_t capacity_;
  const cache::Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Held> held_;
};

}  // namespace application
