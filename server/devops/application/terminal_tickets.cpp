/*
 * Issues and redeems tickets through the permission-code store. Issue saves the account and
 * machine as JSON under a random ticket, and Take removes that entry before checking it, so a
 * ticket works once at most. The object itself holds only the lifetime, which is why both methods
 * are const.
 */
#include "server/devops/application/terminal_tickets.hpp"

#include "base/ctx/permission_handler.hpp"
#include "base/utils/crypto_utils.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace application {

namespace {

std::string storeKey(const std::string& ticket) { return "terminal-ticket:" + ticket; }

// Matches what Issue makes: 32 bytes written as 64 lowercase digits. Take checks this first, so
// other text from a client never becomes part of a store key.
bool wellFormed(const std::string& ticket) {
  return ticket.size() == 64 &&
         std::all_of(ticket.begin(), ticket.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

TerminalTickets::TerminalTickets(std::chrono::milliseconds lifetime) : lifetime_(lifetime) {}

std::string TerminalTickets::Issue(const model::LoginAccount& account, std::uint64_t machineId) const {
  auto ticket = utils::ToHex(utils::RandomBytes(32));
  const boost::json::object held{{"id", account.Id}, {"username", account.Username}, {"machine", machineId}};
  ctx::permissionCodeRegistry().PutValue(storeKey(ticket), boost::json::serialize(held), lifetime_);
  return ticket;
}

std::optional<model::LoginAccount> TerminalTickets::Take(const std::string& ticket, std::uint64_t machineId) const {
  if (!wellFormed(ticket)) return std::nullopt;
  const auto text = ctx::permissionCodeRegistry().TakeValue(storeKey(ticket));
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  const auto v = boost::json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  const auto* machine = o.if_contains("machine");
  const auto* id = o.if_contains("id");
  const auto* username = o.if_contains("username");
  // Both integer kinds are accepted because Boost.JSON parses a number that fits as int64, even if
  // it was written from a uint64: machine 7 comes back signed.
  if (!machine || !id || !username || !(machine->is_uint64() || machine->is_int64()) || !username->is_string())
    return std::nullopt;
  if (machine->to_number<std::uint64_t>() != machineId) return std::nullopt;
  return model::LoginAccount{id->to_number<std::uint64_t>(), std::string(username->as_string())};
}

}  // namespace application
