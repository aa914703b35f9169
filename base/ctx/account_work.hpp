#pragma once
// Work an account keeps running past the answer that started it (an open
// terminal) or for as long as a request waits on it (a script run). When the
// account is disabled or an administrator sets its password, that work ends
// with it: a right taken away no longer acts through what it opened.
#include <cstdint>
#include <functional>
#include <memory>

namespace ctx {

/// Registered while the work runs; letting it go unregisters the work.
class AccountWorkTicket {
 public:
  virtual ~AccountWorkTicket() = default;
};

/// Registers work of the account; end is how to stop it. end is called with
/// the registry's lock held, on the thread that ends the account's work: it
/// must not block and must not touch the registry (hand the stop over, e.g.
/// post a close). After the ticket is gone, end is never called.
std::unique_ptr<AccountWorkTicket> RegisterAccountWork(std::uint64_t accountId, std::function<void()> end);

/// Stops every work registered for the account; the number stopped.
std::size_t EndAccountWork(std::uint64_t accountId);

}  // namespace ctx
