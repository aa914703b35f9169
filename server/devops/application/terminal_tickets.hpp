#pragma once
// One-time tickets that open a web terminal: the page asks for one with its
// token and opens the socket with the ticket, so that the token never travels
// in a WebSocket URL. Kept in the permission-code store (this process's memory,
// or Redis shared by every instance), like the sign-in tickets, so that the
// socket may reach another instance than the request that asked for it.
#include "base/model/model.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace application {

class TerminalTickets {
 public:
  /// Tickets live `lifetime`.
  explicit TerminalTickets(std::chrono::milliseconds lifetime);

  /// A new ticket (64 hexadecimal digits of 32 random bytes) for the account,
  /// which passed the terminal's permission check, and the machine.
  std::string Issue(const model::LoginAccount& account, std::uint64_t machineId) const;
  /// The account of a live ticket issued for the machine. The ticket is gone
  /// afterwards, whether it was for this machine or not.
  std::optional<model::LoginAccount> Take(const std::string& ticket, std::uint64_t machineId) const;

 private:
  const std::chrono::milliseconds lifetime_;
};

}  // namespace application
