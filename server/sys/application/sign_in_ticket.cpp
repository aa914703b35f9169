/*
 * Issues and checks the tickets that link the steps of a sign-in. Issue stores the kind in the
 * permission code registry under the ticket's full text; Take and Peek look that text up again,
 * the first removing the entry and the second leaving it. The account id is read from the ticket
 * itself, and it counts only when the registry still holds the whole text.
 */
#include "server/sys/application/sign_in_ticket.hpp"

#include "base/ctx/permission_handler.hpp"
#include "base/utils/crypto_utils.hpp"
#include "base/utils/str_utils.hpp"

namespace application {

std::shared_ptr<SignInTickets> Tickets;

namespace {

// A ticket is "<account id>.<48 random hex digits>"; the registry keeps its
// kind under the whole text.
std::string registryKey(const std::string& ticket) { return "sign-in-ticket:" + ticket; }

// This text is the stored value, so instances sharing a registry must agree on it.
std::string kindName(TicketKind kind) { return kind == TicketKind::SecondStep ? "second-step" : "enrolment"; }

std::optional<std::uint64_t> accountIf(const std::optional<std::string>& stored, const std::string& ticket,
                                       TicketKind kind) {
  // A missing entry and one of another kind give the same answer; after Take, a ticket of the
  // wrong kind is already used up.
  if (!stored || *stored != kindName(kind)) return std::nullopt;
  const auto id = SignInTickets::NamedAccount(ticket);
  if (id == 0) return std::nullopt;
  return id;
}

}  // namespace

SignInTickets::SignInTickets(std::chrono::milliseconds lifetime) : lifetime_(lifetime) {}

std::string SignInTickets::Issue(TicketKind kind, std::uint64_t accountId) const {
  auto ticket = std::to_string(accountId) + "." + utils::ToHex(utils::RandomBytes(24));
  ctx::permissionCodeRegistry().PutValue(registryKey(ticket), kindName(kind),
                                         kind == TicketKind::SecondStep ? lifetime_ : 5 * lifetime_);
  return ticket;
}

std::optional<std::uint64_t> SignInTickets::Take(const std::string& ticket, TicketKind kind) const {
  // Malformed text is turned away before it reaches the registry.
  if (NamedAccount(ticket) == 0) return std::nullopt;
  return accountIf(ctx::permissionCodeRegistry().TakeValue(registryKey(ticket)), ticket, kind);
}

std::optional<std::uint64_t> SignInTickets::Peek(const std::string& ticket, TicketKind kind) const {
  if (NamedAccount(ticket) == 0) return std::nullopt;
  return accountIf(ctx::permissionCodeRegistry().GetValue(registryKey(ticket)), ticket, kind);
}

std::uint64_t SignInTickets::NamedAccount(const std::string& ticket) {
  const auto dot = ticket.find('.');
  // The id has 1 to 20 digits, enough for the largest 64-bit number, and 48 characters follow the
  // dot. For account 42 the dot is at 2 and the size is 51: 51 - 2 - 1 = 48.
  if (dot == std::string::npos || dot == 0 || dot > 20 || ticket.size() - dot - 1 != 48) return 0;
  for (std::size_t i = 0; i < dot; ++i)
    if (ticket[i] < '0' || ticket[i] > '9') return 0;
  const auto id = utils::ParseInt(std::string_view(ticket).substr(0, dot));
  return id && *id > 0 ? static_cast<std::uint64_t>(*id) : 0;
}

}  // namespace application
