#pragma once
// Tickets between the steps of a sign-in: the password step hands one out,
// the next step takes it. A ticket is bound to its account and kept where the
// permission codes are kept, so that the steps may reach different instances.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace application {

enum class TicketKind {
  SecondStep,  // the one-time code is still to come; taken by its first use
  Enrolment,   // the account must set up its second factor first
};

class SignInTickets {
 public:
  /// Second-step tickets live `lifetime`, enrolment tickets five times as
  /// long (scanning a code and typing it takes a while).
  explicit SignInTickets(std::chrono::milliseconds lifetime);

  /// A new ticket of the kind for the account.
  std::string Issue(TicketKind kind, std::uint64_t accountId) const;
  /// The account of a live ticket of the kind; the ticket is gone afterwards,
  /// whatever its kind.
  std::optional<std::uint64_t> Take(const std::string& ticket, TicketKind kind) const;
  /// The account of a live ticket of the kind, which stays.
  std::optional<std::uint64_t> Peek(const std::string& ticket, TicketKind kind) const;

  /// The account a ticket's text names (0 when it names none), whether the
  /// ticket is live or not: failures with it count against that account.
  static std::uint64_t NamedAccount(const std::string& ticket);

 private:
  std::chrono::milliseconds lifetime_;
};

/// The process-wide tickets, made at start-up.
extern std::shared_ptr<SignInTickets> Tickets;

}  // namespace application
