#pragma once
// dbCache: the process-wide map from Db id to its open DbInstance.
//
// No expiry and no size limit; an entry leaves only through Remove or Take. When
// several callers ask for an id that is not cached yet, one of them opens the
// instance and the others wait for that result (or for its error).
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace db {

class DbInstance;

class DbCache {
 public:
  using Opener = std::function<std::shared_ptr<DbInstance>()>;

  /// The cached instance of id, else the one open() makes, which is then cached.
  /// An error of open() reaches every caller that waited for it; nothing is cached then.
  std::shared_ptr<DbInstance> GetOrOpen(std::uint64_t id, const Opener& open);
  /// Drops the entry of id if it holds inst.
  void Remove(std::uint64_t id, const DbInstance* inst);
  /// Removes and gives the entry of id (null when there is none); an opening
  /// of id under way is handed to its callers but not cached.
  std::shared_ptr<DbInstance> Take(std::uint64_t id);

 private:
  struct Opening {
    std::shared_future<std::shared_ptr<DbInstance>> Result;
    std::uint64_t Ticket = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<DbInstance>> instances_;
  std::unordered_map<std::uint64_t, Opening> opening_;
  std::uint64_t tickets_ = 0;
};

extern DbCache dbCache;

}  // namespace db
