#pragma once
// An in-memory map from text keys to values of any type whose entries expire.
//
// An entry's lifetime counts from its AccessTime; with access refresh on, every
// lookup that finds the entry moves AccessTime to now (sliding expiry),
// otherwise the entry lives a fixed time after it was stored. An optional
// sweeper thread removes expired entries every cleanup interval, and an
// optional eviction callback sees what Delete and DeleteExpired remove.
//
// Failures are exceptions: CacheError carries the cache's own messages
// ("Item k already exists", "Item k not found", "The value for k is not an
// integer", saving a value of a type that cannot be saved, decoding a broken
// stream); file operations throw std::system_error with the system's error.
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

namespace cache {

/// Current time in nanoseconds since the Unix epoch.
using Clock = std::function<std::int64_t()>;
std::int64_t SystemNow();

using Duration = std::chrono::nanoseconds;

struct CacheError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// One entry. Value and Expiration never change once the entry is in a cache;
/// UseCount and AccessTime change under the cache's shared lock, hence atomic.
class Item {
 public:
  Item(std::any value, std::int64_t expiration, std::int64_t accessTime, std::int64_t useCount = 0);

  const std::any Value;
  /// Lifetime in nanoseconds; 0 means the entry never expires.
  const std::int64_t Expiration;
  /// Lookups that found this entry, live or expired.
  std::atomic<std::int64_t> UseCount;
  /// Nanoseconds since the epoch: when stored, or last read with refresh on.
  std::atomic<std::int64_t> AccessTime;

  /// Expired when now is strictly later than AccessTime + Expiration.
  bool Expired(std::int64_t now) const;
  /// One lookup: counts the use, refreshes a live entry when asked, and
  /// answers whether the entry was live.
  bool GetValue(bool updateAccessTime, std::int64_t now);
};

class TimedCache {
 public:
  using EvictedFunc = std::function<void(const std::string& key, const std::any& value)>;
  using ValueFunc = std::function<std::any(const std::string& key)>;
  using ItemMap = std::unordered_map<std::string, std::shared_ptr<Item>>;

  /// defaultExpiration <= 0: entries stored without a lifetime never expire.
  /// cleanupInterval > 0 starts a sweeper that stops when the cache is destroyed.
  TimedCache(Duration defaultExpiration, Duration cleanupInterval, Clock clock = SystemNow);
  TimedCache(const TimedCache&) = delete;
  TimedCache& operator=(const TimedCache&) = delete;

  /// The callback runs after the cache's lock is released, so it may use the
  /// cache. It must not throw when a sweeper calls it.
  TimedCache& OnEvicted(EvictedFunc f);
  TimedCache& WithUpdateAccessTime(bool update);

  /// Stores x with lifetime d (0: the default) unless a live entry exists;
  /// then throws CacheError "Item k already exists".
  void Add(const std::string& k, std::any x, Duration d);
  /// Stores x with the default lifetime, replacing any entry silently.
  void Put(const std::string& k, std::any x);
  /// Stores x with the default lifetime when no live entry exists.
  void AddIfAbsent(const std::string& k, std::any x);
  /// The live entry's value, or f(k) stored with the default lifetime. f runs
  /// under the exclusive lock and must not use this cache; when f throws, the
  /// exception propagates and nothing is stored.
  std::any ComputeIfAbsent(const std::string& k, const ValueFunc& f);
  template <class T, class F>
  T ComputeIfAbsentAs(const std::string& k, F&& f) {
    return std::any_cast<T>(ComputeIfAbsent(k, [&](const std::string& key) { return std::any(T(f(key))); }));
  }

  /// The value of a live entry; nothing for a missing or expired one.
  std::optional<std::any> Get(const std::string& k);
  /// Get with the value taken as T (std::bad_any_cast when it holds another type).
  template <class T>
  std::optional<T> GetAs(const std::string& k) {
    auto v = Get(k);
    if (!v) return std::nullopt;
    return std::any_cast<T>(*v);
  }

  /// Adds n to a numeric value, wrapping at the value's width; the entry keeps
  /// its lifetime, access time and use count.
  void Increment(const std::string& k, std::int64_t n);

  /// Entries held, expired ones included until they are removed.
  std::size_t Count() const;
  /// The live entries (the cache's own Item objects).
  ItemMap Items() const;

  void Delete(const std::string& k);
  void DeleteExpired();
  /// Drops every entry without calling the eviction callback.
  void Clear();

  /// Writes every entry (value with its type, Expiration, UseCount,
  /// AccessTime) as one CBOR stream.
  void Save(std::ostream& w) const;
  void SaveFile(const std::string& fname) const;
  /// Merges a saved stream: a loaded entry is taken when its key is missing
  /// or expired here; live entries win. A broken stream changes nothing.
  void Load(std::istream& r);
  void LoadFile(const std::string& fname);

 private:
  std::shared_ptr<Item> newItem(std::any x, Duration d) const;
  /// Under the exclusive lock: the live entry under k, counted as a lookup.
  std::shared_ptr<Item> findLive(const std::string& k, std::int64_t now);
  std::string encode() const;
  void merge(const std::string& bytes);
  void sweep(const std::stop_token& stop, Duration interval);

  const Clock now_;
  const std::int64_t defaultExpiration_;
  bool updateAccessTime_ = false;
  ItemMap items_;
  EvictedFunc onEvicted_;
  mutable std::shared_mutex mu_;

  // The sweeper comes last so that it stops before the members it uses go.
  std::mutex janitorMu_;
  std::condition_variable_any janitorCv_;
  std::jthread janitor_;
};

std::shared_ptr<TimedCache> NewTimedCache(Duration defaultExpiration, Duration cleanupInterval);

}  // namespace cache
