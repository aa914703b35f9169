/*
 * Keeps values of mixed types in a hash map behind one shared mutex and lets them lapse by access
 * time. Get shares the lock and changes only atomics in the item, while whatever alters the map
 * takes the lock exclusively. Expired entries stay in the map until they are replaced, deleted,
 * cleared or swept by DeleteExpired, which the optional janitor thread runs at intervals. Eviction
 * callbacks run after the lock is released. Saving encodes all entries before writing any output,
 * and loading decodes all of them before touching the map.
 */
#include "base/cache/timed_cache.hpp"

#include "base/cache/value_codec.hpp"

#include <boost/mp11.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <istream>
#include <iterator>
#include <ostream>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace cache {

std::int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Access time comes before use count here, the reverse of the member order; both are 64-bit
// integers, so swapped arguments would still compile.
Item::Item(std::any value, std::int64_t expiration, std::int64_t accessTime, std::int64_t useCount)
    : Value(std::move(value)), Expiration(expiration), UseCount(useCount), AccessTime(accessTime) {}

bool Item::Expired(std::int64_t now) const {
  if (Expiration <= 0) return false;
  // An access time later than now counts as live, which covers a clock that was set back. With
  // access 100 and Expiration 50, the entry is live at 150 and expired at 151.
  const std::int64_t access = AccessTime.load(std::memory_order_relaxed);
  // now > access + Expiration, without overflowing near the ends of the range.
  return now > access && static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(access) >
                             static_cast<std::uint64_t>(Expiration);
}

bool Item::GetValue(bool updateAccessTime, std::int64_t now) {
  const bool live = !Expired(now);
  // An expired entry keeps its old access time; refreshing it would bring it back to life.
  if (live && updateAccessTime) AccessTime.store(now, std::memory_order_relaxed);
  UseCount.fetch_add(1, std::memory_order_relaxed);
  return live;
}

TimedCache::TimedCache(Duration defaultExpiration, Duration cleanupInterval, Clock clock)
    : now_(std::move(clock)), defaultExpiration_(defaultExpiration.count() > 0 ? defaultExpiration.count() : 0) {
  if (cleanupInterval.count() > 0) {
    // Started in the constructor body, when all other members exist. The jthread destructor
    // requests the stop and joins, so `this` outlives the loop.
    janitor_ = std::jthread([this, cleanupInterval](const std::stop_token& stop) { sweep(stop, cleanupInterval); });
  }
}

std::shared_ptr<TimedCache> NewTimedCache(Duration defaultExpiration, Duration cleanupInterval) {
  return std::make_shared<TimedCache>(defaultExpiration, cleanupInterval);
}

void TimedCache::sweep(const std::stop_token& stop, Duration interval) {
  std::unique_lock lock(janitorMu_);
  while (!stop.stop_requested()) {
    // Wakes early only when the cache is being destroyed.
    janitorCv_.wait_for(lock, stop, interval, [] { return false; });
    // A stop request also ends the wait, and this check prevents one more sweep during
    // destruction.
    if (stop.stop_requested()) break;
    // janitorMu_ only serves the wait; DeleteExpired takes mu_ itself and may spend time in a
    // callback.
    lock.unlock();
    DeleteExpired();
    lock.lock();
  }
}

TimedCache& TimedCache::OnEvicted(EvictedFunc f) {
  std::unique_lock lock(mu_);
  onEvicted_ = std::move(f);
  return *this;
}

TimedCache& TimedCache::WithUpdateAccessTime(bool update) {
  std::unique_lock lock(mu_);
  updateAccessTime_ = update;
  return *this;
}

std::shared_ptr<Item> TimedCache::newItem(std::any x, Duration d) const {
  // Exactly zero selects the default, while a negative d ends up as 0, meaning no expiry. With a
  // default of 60, d = 0 gives 60, d = 5 gives 5 and d = -1 gives 0.
  const std::int64_t lifetime = d.count() == 0 ? defaultExpiration_ : d.count();
  return std::make_shared<Item>(std::move(x), lifetime > 0 ? lifetime : 0, now_());
}

std::shared_ptr<Item> TimedCache::findLive(const std::string& k, std::int64_t now) {
  const auto it = items_.find(k);
  if (it == items_.end() || !it->second->GetValue(updateAccessTime_, now)) return nullptr;
  return it->second;
}

// A replaced entry is released after the lock (declared before it), so what
// its value owns is never torn down while the cache is locked.

void TimedCache::Add(const std::string& k, std::any x, Duration d) {
  const std::int64_t now = now_();
  std::shared_ptr<Item> replaced;
  std::unique_lock lock(mu_);
  if (findLive(k, now)) throw CacheError("Item " + k + " already exists");
  replaced = std::exchange(items_[k], newItem(std::move(x), d));
}

void TimedCache::Put(const std::string& k, std::any x) {
  auto item = newItem(std::move(x), Duration::zero());
  std::unique_lock lock(mu_);
  // The exchange leaves the replaced entry in `item`, which is destroyed only after the unlock
  // below.
  item = std::exchange(items_[k], std::move(item));
  lock.unlock();
}

void TimedCache::AddIfAbsent(const std::string& k, std::any x) {
  const std::int64_t now = now_();
  std::shared_ptr<Item> replaced;
  std::unique_lock lock(mu_);
  if (!findLive(k, now)) replaced = std::exchange(items_[k], newItem(std::move(x), Duration::zero()));
}

std::any TimedCache::ComputeIfAbsent(const std::string& k, const ValueFunc& f) {
  const std::int64_t now = now_();
  std::shared_ptr<Item> replaced;
  std::unique_lock lock(mu_);
  if (auto item = findLive(k, now)) return item->Value;
  // f runs before items_[k] can create a slot, so a throw leaves no null entry behind. Other
  // callers wait on the lock meanwhile and then find this value, as long as it is live, instead of
  // computing it again.
  auto item = newItem(f(k), Duration::zero());
  replaced = std::exchange(items_[k], item);
  return item->Value;
}

std::optional<std::any> TimedCache::Get(const std::string& k) {
  const std::int64_t now = now_();
  std::shared_lock lock(mu_);
  const auto it = items_.find(k);
  if (it == items_.end() || !it->second->GetValue(updateAccessTime_, now)) return std::nullopt;
  // The value is copied before the lock goes, so the caller's result does not depend on the entry
  // staying in the map.
  return it->second->Value;
}

namespace {

using NumericTypes = boost::mp11::mp_list<signed char, short, int, long, long long, unsigned char, unsigned short,
                                          unsigned int, unsigned long, unsigned long long, float, double>;

/// v + n in v's own type: integers wrap at their width, floats add n as a float.
template <class T>
T addWrapping(T v, std::int64_t n) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v + static_cast<T>(n));
  } else {
    using U = std::make_unsigned_t<T>;
    // The sum is formed unsigned because signed overflow is undefined. A signed char of 127 plus 1
    // becomes 128 and converts back to -128.
    return static_cast<T>(static_cast<U>(static_cast<U>(v) + static_cast<U>(n)));
  }
}

}  // namespace

void TimedCache::Increment(const std::string& k, std::int64_t n) {
  const std::int64_t now = now_();
  std::unique_lock lock(mu_);
  const auto it = items_.find(k);
  // Asks Expired directly instead of going through findLive, which would count a use and might
  // refresh the access time.
  if (it == items_.end() || it->second->Expired(now)) throw CacheError("Item " + k + " not found");
  std::shared_ptr<Item> old = it->second;
  std::any sum;
  // typeid must match exactly, so at most one listed type applies; bool, plain char and strings
  // match none and leave `sum` empty.
  boost::mp11::mp_for_each<NumericTypes>([&](auto t) {
    using T = decltype(t);
    if (old->Value.type() == typeid(T)) sum = addWrapping(std::any_cast<T>(old->Value), n);
  });
  if (!sum.has_value()) throw CacheError("The value for " + k + " is not an integer");
  // A new Item object keeps Value immutable for holders of Items().
  it->second = std::make_shared<Item>(std::move(sum), old->Expiration, old->AccessTime.load(), old->UseCount.load());
  // `old` is declared after the lock and would be destroyed before it; unlocking here lets the old
  // item go with the mutex free.
  lock.unlock();
}

std::size_t TimedCache::Count() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

TimedCache::ItemMap TimedCache::Items() const {
  const std::int64_t now = now_();
  std::shared_lock lock(mu_);
  ItemMap live;
  for (const auto& [k, item] : items_)
    if (!item->Expired(now)) live.emplace(k, item);
  return live;
}

void TimedCache::Delete(const std::string& k) {
  std::shared_ptr<Item> removed;
  EvictedFunc evicted;
  {
    std::unique_lock lock(mu_);
    const auto it = items_.find(k);
    if (it == items_.end()) return;
    removed = std::move(it->second);
    items_.erase(it);
    // A copy is taken under the lock because OnEvicted may replace the callback while this one
    // runs.
    evicted = onEvicted_;
  }
  if (evicted) evicted(k, removed->Value);
}

void TimedCache::DeleteExpired() {
  const std::int64_t now = now_();
  std::vector<std::pair<std::string, std::shared_ptr<Item>>> removed;
  EvictedFunc evicted;
  {
    std::unique_lock lock(mu_);
    evicted = onEvicted_;
    for (auto it = items_.begin(); it != items_.end();) {
      if (it->second->Expired(now)) {
        // The item must be moved out before erase destroys its node. Without a callback nothing is
        // collected, and the erase itself drops the cache's reference.
        if (evicted) removed.emplace_back(it->first, std::move(it->second));
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // `removed` is filled only when a callback was set, so an empty function is never called here.
  for (const auto& [k, item] : removed) evicted(k, item->Value);
}

void TimedCache::Clear() {
  ItemMap dropped;
  std::unique_lock lock(mu_);
  dropped.swap(items_);
}

// Saved form: {"items":[{"key","type","value","expiration","useCount","accessTime"}, ...]} as CBOR.
std::string TimedCache::encode() const {
  nlohmann::json items = nlohmann::json::array();
  {
    std::shared_lock lock(mu_);
    for (const auto& [k, item] : items_) {
      auto tagged = EncodeValue(item->Value);
      if (!tagged) throw CacheError("Item " + k + " holds a value of a type that cannot be saved");
      items.push_back({{"key", k},
                       {"type", tagged->Tag},
                       {"value", std::move(tagged->Value)},
                       {"expiration", item->Expiration},
                       {"useCount", item->UseCount.load()},
                       {"accessTime", item->AccessTime.load()}});
    }
  }
  std::string bytes;
  nlohmann::json::to_cbor(nlohmann::json{{"items", std::move(items)}}, bytes);
  return bytes;
}

void TimedCache::merge(const std::string& bytes) {
  ItemMap loaded;
  try {
    const auto doc = nlohmann::json::from_cbor(bytes);
    for (const auto& e : doc.at("items")) {
      // If a key occurs twice in the stream, the later item wins. The saved access time is kept,
      // so time spent on disk counts towards the lifetime.
      loaded[e.at("key").get<std::string>()] =
          std::make_shared<Item>(DecodeValue(e.at("type").get<std::string>(), e.at("value")),
                                 e.at("expiration").get<std::int64_t>(), e.at("accessTime").get<std::int64_t>(),
                                 e.at("useCount").get<std::int64_t>());
    }
  } catch (const nlohmann::json::exception& e) {
    // CacheError from DecodeValue is not a JSON exception and passes this handler with its own
    // message.
    throw CacheError(std::string("cache: cannot decode saved items: ") + e.what());
  }
  // Entries that lose against live ones, and expired ones replaced, leave
  // with `loaded` after the lock is released.
  const std::int64_t now = now_();
  std::unique_lock lock(mu_);
  for (auto& [k, item] : loaded) {
    // For a missing key this creates a null slot; the null test below must come first, and the
    // swap fills the slot at once.
    auto& slot = items_[k];
    if (!slot || slot->Expired(now)) std::swap(slot, item);
  }
}

void TimedCache::Save(std::ostream& w) const {
  const std::string bytes = encode();
  w.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!w) throw std::system_error(std::make_error_code(std::errc::io_error), "cache: writing the saved items");
}

void TimedCache::Load(std::istream& r) {
  merge(std::string(std::istreambuf_iterator<char>(r), std::istreambuf_iterator<char>()));
}

namespace {

[[noreturn]] void throwFileError(const char* op, const std::string& fname) {
  // Reads errno, so a caller that makes another library call after the failure must put the code
  // back first.
  throw std::system_error(errno, std::generic_category(), std::string(op) + " " + fname);
}

}  // namespace

void TimedCache::SaveFile(const std::string& fname) const {
  // Encoding comes before fopen because "wb" empties an existing file; a value that cannot be
  // saved thus leaves the old file as it was.
  const std::string bytes = encode();
  std::FILE* f = std::fopen(fname.c_str(), "wb");
  if (!f) throwFileError("open", fname);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int writeErrno = errno;
  // fclose flushes buffered bytes, so a full disk may show only here. An earlier write failure
  // takes precedence and is reported below with its own errno.
  if (std::fclose(f) != 0 && written) throwFileError("close", fname);
  if (!written) {
    errno = writeErrno;
    throwFileError("write", fname);
  }
}

void TimedCache::LoadFile(const std::string& fname) {
  std::FILE* f = std::fopen(fname.c_str(), "rb");
  if (!f) throwFileError("open", fname);
  std::string bytes;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  // fread answers 0 both at the end of the file and on an error; ferror tells them apart and needs
  // the file still open.
  const bool failed = std::ferror(f) != 0;
  const int readErrno = errno;
  std::fclose(f);
  if (failed) {
    errno = readErrno;
    throwFileError("read", fname);
  }
  merge(bytes);
}

}  // namespace cache
