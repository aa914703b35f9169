#include "server/devops/application/terminal_tickets.hpp"

#include "base/biz/biz_error.hpp"
#include "base/utils/crypto_utils.hpp"

namespace application {

TerminalTickets::TerminalTickets(std::chrono::nanoseconds lifetime, std::size_t capacity, cache::Clock clock)
    : lifetime_(lifetime.count()), capacity_(capacity), clock_(std::move(clock)) {}

void TerminalTickets::sweep(std::int64_t now) {
  std::erase_if(held_, [now](const auto& entry) { return entry.second.Expires <= now; });
}

std::string TerminalTickets::Issue(const model::LoginAccount& account, std::uint64_t machineId) {
  const auto now = clock_();
  auto ticket = utils::ToHex(utils::RandomBytes(32));
  const std::lock_guard lock(mu_);
  sweep(now);
  if (held_.size() >= capacity_) throw biz::NewBizErr("终端票据过多，请稍后再试");
  held_[ticket] = Held{account, machineId, now + lifetime_};
  return ticket;
}

std::optional<model::LoginAccount> TerminalTickets::Take(const std::string& ticket, std::uint64_t machineId) {
  const auto now = clock_();
  const std::lock_guard lock(mu_);
  sweep(now);
  const auto it = held_.find(ticket);
  if (it == held_.end()) return std::nullopt;
  auto held = std::move(it->second);
  held_.erase(it);
  if (held.MachineId != machineId) return std::nullopt;
  return std::move(held.Account);
}

}  // namespace application
