#include "base/ctx/account_work.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace ctx {

namespace {

std::mutex mu;
// Account id and a running number; the stop of each.
std::map<std::pair<std::uint64_t, std::uint64_t>, std::function<void()>>* works = nullptr;  // under mu
std::uint64_t next = 0;                                                                     // under mu

class ticket final : public AccountWorkTicket {
 public:
  explicit ticket(std::pair<std::uint64_t, std::uint64_t> key) : key_(key) {}
  ~ticket() override {
    std::lock_guard lock(mu);
    works->erase(key_);
  }

 private:
  const std::pair<std::uint64_t, std::uint64_t> key_;
};

}  // namespace

std::unique_ptr<AccountWorkTicket> RegisterAccountWork(std::uint64_t accountId, std::function<void()> end) {
  std::lock_guard lock(mu);
  // Never destroyed: tickets may be let go while the process ends.
  if (!works) works = new std::map<std::pair<std::uint64_t, std::uint64_t>, std::function<void()>>();
  const std::pair key{accountId, ++next};
  works->emplace(key, std::move(end));
  return std::make_unique<ticket>(key);
}

std::size_t EndAccountWork(std::uint64_t accountId) {
  std::lock_guard lock(mu);
  if (!works) return 0;
  std::size_t n = 0;
  for (auto it = works->lower_bound({accountId, 0}); it != works->end() && it->first.first == accountId; ++it, ++n) {
    it->second();
  }
  return n;
}

}  // namespace ctx
