/*
 * Gives each id one opening at a time: the first caller runs open() without holding mu_, later
 * ones wait on its shared future, so a slow database delays only requests for its own id.
 */
#include "server/devops/infrastructure/db/db_cache.hpp"

namespace db {

DbCache dbCache;

std::shared_ptr<DbInstance> DbCache::GetOrOpen(std::uint64_t id, const Opener& open) {
  std::unique_lock lock(mu_);
  if (auto it = instances_.find(id); it != instances_.end()) return it->second;
  if (auto it = opening_.find(id); it != opening_.end()) {
    auto pending = it->second.Result;
    lock.unlock();
    return pending.get();
  }
  std::promise<std::shared_ptr<DbInstance>> promise;
  const std::uint64_t ticket = ++tickets_;
  opening_.emplace(id, Opening{promise.get_future().share(), ticket});
  lock.unlock();

  // Whether this opening is still the current one of id (Take cancels it).
  const auto finish = [&] {
    // Needs mu_ held. If Take cancels ticket 1 and a new request starts ticket 2, the first
    // opening finds 2, leaves that entry alone and its instance goes uncached.
    const auto it = opening_.find(id);
    if (it == opening_.end() || it->second.Ticket != ticket) return false;
    opening_.erase(it);
    return true;
  };
  std::shared_ptr<DbInstance> inst;
  try {
    inst = open();
  } catch (...) {
    lock.lock();
    finish();
    lock.unlock();
    promise.set_exception(std::current_exception());
    throw;
  }
  lock.lock();
  if (finish()) instances_.emplace(id, inst);
  lock.unlock();
  promise.set_value(inst);
  return inst;
}

void DbCache::Remove(std::uint64_t id, const DbInstance* inst) {
  std::lock_guard lock(mu_);
  // The pointer check keeps a late Remove of an old instance from dropping its successor under the
  // same id.
  if (auto it = instances_.find(id); it != instances_.end() && it->second.get() == inst) instances_.erase(it);
}

std::shared_ptr<DbInstance> DbCache::Take(std::uint64_t id) {
  std::lock_guard lock(mu_);
  opening_.erase(id);
  const auto it = instances_.find(id);
  if (it == instances_.end()) return nullptr;
  auto inst = std::move(it->second);
  instances_.erase(it);
  return inst;
}

}  // namespace db
