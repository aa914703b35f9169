#include "server/devops/infrastructure/db/db_cache.hpp"

namespace db {

DbCache dbCache;

std::shared_ptr<DbInstance> DbCache::GetOrOpen(std::uint64_t id, const Opener& open) {
  std::unique_lock lock(mu_);
  if (auto it = instances_.find(id); it != instances_.end()) return it->second;
  if (auto it = opening_.find(id); it != opening_.end()) {
    auto pending = it->second;
    lock.unlock();
    return pending.get();
  }
  std::promise<std::shared_ptr<DbInstance>> promise;
  opening_.emplace(id, promise.get_future().share());
  lock.unlock();

  std::shared_ptr<DbInstance> inst;
  try {
    inst = open();
  } catch (...) {
    lock.lock();
    opening_.erase(id);
    lock.unlock();
    promise.set_exception(std::current_exception());
    throw;
  }
  lock.lock();
  instances_.emplace(id, inst);
  opening_.erase(id);
  lock.unlock();
  promise.set_value(inst);
  return inst;
}

void DbCache::Remove(std::uint64_t id, const DbInstance* inst) {
  std::lock_guard lock(mu_);
  if (auto it = instances_.find(id); it != instances_.end() && it->second.get() == inst) instances_.erase(it);
}

}  // namespace db
