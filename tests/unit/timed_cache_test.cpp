/*
 * Exercises a keyed cache of std::any values: when entries expire, what storing, computing and
 * incrementing do with live, missing and expired keys, what is reported on eviction, and how
 * contents survive saving and loading. Tests that depend on age hand the cache a FakeClock and
 * move it by hand, so a lifetime of 10s passes without a 10s wait. The cache takes its default
 * lifetime first and its sweep interval second; with an interval of 0s, expired entries stay
 * stored until DeleteExpired runs. Items returns shared entries, which the tests hold on to so
 * they can read UseCount, AccessTime and Expiration without a lookup that would change them.
 */
#include "base/cache/timed_cache.hpp"
#include "tests/support/fake_clock.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

namespace {

using namespace std::chrono_literals;
using cache::Duration;
using cache::TimedCache;
using testsupport::FakeClock;

// One lookup in a row's timeline. Advances add up, so {10s, true}, {1ns, false} looks at 10s and
// then at 10s + 1ns after the store.
struct ExpiryStep {
  Duration advance;  // time that passes before the lookup
  bool found;
};

// One row: the cache's settings, how its single key is stored, and the lookups that follow. An
// empty addLifetime is kept apart from 0s because 0s is itself a tested value, which falls back to
// the default.
struct ExpiryCase {
  const char* name;
  Duration defaultExpiration;
  bool refresh;
  std::optional<Duration> addLifetime;  // stored with Add(d); nothing: Put
  std::vector<ExpiryStep> steps;
};

// Builds n lookups one second apart, all expected to hit; with n = 10 the last falls exactly 10s
// after the store.
std::vector<ExpiryStep> everySecond(int n) { return std::vector<ExpiryStep>(n, ExpiryStep{1s, true}); }

// Joins two timelines. The first advance of b counts from the last lookup of a, so everySecond(10)
// followed by 1ns ends at 10s + 1ns.
std::vector<ExpiryStep> concat(std::vector<ExpiryStep> a, const std::vector<ExpiryStep>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// Fixed and sliding lifetimes, the strictly-later rule and the lifetime picked at store time.
TEST(TimedCache, ExpiryTable) {
  // Two rows show what refreshing changes. Fixed: reads at 1s to 10s hit, and 1ns later the entry
  // is gone although it was just read. Sliding: thirty reads carry it to 30s, a gap of exactly 10s
  // still hits and refreshes it at 40s, and a further gap of 10s + 1ns misses.
  const ExpiryCase cases[] = {
      {"default 0 never expires", 0s, false, std::nullopt, {{24h * 365 * 100, true}}},
      {"negative default never expires", -1s, true, std::nullopt, {{24h * 365, true}}},
      {"fixed: read every second still ends 10s after the store", 10s, false, std::nullopt,
       concat(everySecond(10), {{1ns, false}})},
      {"fixed: live at exactly the lifetime", 10s, false, std::nullopt, {{10s, true}, {1ns, false}}},
      {"sliding: lives while read", 10s, true, std::nullopt, concat(everySecond(30), {{10s, true}, {10s + 1ns, false}})},
      {"Add lifetime overrides the default", 10s, false, 5s, {{5s, true}, {1ns, false}}},
      {"Add lifetime 0 takes the default", 10s, false, 0s, {{10s, true}, {1ns, false}}},
      {"Add negative lifetime never expires", 10s, false, -5s, {{24h * 365, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own clock and cache, so neither time nor entries carry over.
    FakeClock clock;
    TimedCache tc(c.defaultExpiration, 0s, clock.Fn());
    tc.WithUpdateAccessTime(c.refresh);
    if (c.addLifetime) {
      tc.Add("k", 1, *c.addLifetime);
    } else {
      tc.Put("k", 1);
    }
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      clock.Advance(c.steps[i].advance);
      // Get is also what refreshes a sliding entry, so with refresh on, a hit here moves the point
      // from which the next step's age counts.
      EXPECT_EQ(tc.Get("k").has_value(), c.steps[i].found);
    }
  }
}

/// A lookup of an expired entry counts the use, does not refresh it, and the entry stays until swept.
TEST(TimedCache, ExpiredLookupCountsButDoesNotRefresh) {
  FakeClock clock;
  TimedCache tc(10s, 0s, clock.Fn());
  tc.WithUpdateAccessTime(true);
  tc.Put("k", std::string("v"));
  // Shares ownership of the entry, so its counters stay readable once Items no longer lists it.
  const auto item = tc.Items().at("k");
  const auto stored = item->AccessTime.load();
  clock.Advance(11s);
  EXPECT_FALSE(tc.Get("k"));
  EXPECT_EQ(item->UseCount.load(), 1);
  EXPECT_EQ(item->AccessTime.load(), stored);
  EXPECT_EQ(tc.Count(), 1u);
  EXPECT_TRUE(tc.Items().empty());
  tc.DeleteExpired();
  EXPECT_EQ(tc.Count(), 0u);
}

/// Items hands out the cache's own entries: a later lookup shows in them.
TEST(TimedCache, ItemsShareEntriesWithTheCache) {
  FakeClock clock;
  TimedCache tc(10s, 0s, clock.Fn());
  tc.WithUpdateAccessTime(true);
  tc.Put("k", 7);
  auto items = tc.Items();
  const auto item = items.at("k");
  EXPECT_EQ(item->UseCount.load(), 0);
  const auto before = item->AccessTime.load();
  clock.Advance(3s);
  ASSERT_TRUE(tc.Get("k"));
  EXPECT_EQ(item->UseCount.load(), 1);
  // AccessTime is a plain count of Duration ticks, so 3s has to become a Duration before count()
  // or the units would differ.
  EXPECT_EQ(item->AccessTime.load(), before + Duration(3s).count());
  EXPECT_EQ(std::any_cast<int>(item->Value), 7);
}

// Add throws when the key has a live entry and replaces an expired one; AddIfAbsent keeps the live
// value without an error. The lifetime 0s means the default of 10s here, so the 11s step ends the
// first entry.
TEST(TimedCache, AddKeepsLiveEntryAndReplacesExpiredOne) {
  FakeClock clock;
  TimedCache tc(10s, 0s, clock.Fn());
  tc.Add("user:1", 1, 0s);
  try {
    tc.Add("user:1", 2, 0s);
    FAIL() << "Add over a live entry succeeded";
  } catch (const cache::CacheError& e) {
    EXPECT_STREQ(e.what(), "Item user:1 already exists");
  }
  EXPECT_EQ(tc.GetAs<int>("user:1"), 1);
  clock.Advance(11s);
  tc.Add("user:1", 3, 0s);
  EXPECT_EQ(tc.GetAs<int>("user:1"), 3);
  EXPECT_EQ(tc.Items().at("user:1")->UseCount.load(), 1);  // a fresh entry, counted from 0

  tc.AddIfAbsent("user:1", 4);
  EXPECT_EQ(tc.GetAs<int>("user:1"), 3);
  tc.AddIfAbsent("user:2", 5);
  EXPECT_EQ(tc.GetAs<int>("user:2"), 5);
}

// A callback that throws leaves nothing stored: its exception reaches the caller, and the next
// call runs the callback again. The counter goes to 2 with the two failures and 3 with the first
// success, stays at 3 while the stored value is used, and reaches 4 once that entry is 11s old.
TEST(TimedCache, ComputeIfAbsentStoresOnlySuccessfulValues) {
  FakeClock clock;
  TimedCache tc(10s, 0s, clock.Fn());
  int calls = 0;
  const auto failing = [&](const std::string&) -> std::any {
    ++calls;
    throw std::runtime_error("connect refused");
  };
  EXPECT_THROW(tc.ComputeIfAbsent("m", failing), std::runtime_error);
  EXPECT_EQ(tc.Count(), 0u);
  EXPECT_THROW(tc.ComputeIfAbsent("m", failing), std::runtime_error);
  EXPECT_EQ(calls, 2);

  const auto good = [&](const std::string& k) {
    ++calls;
    return std::make_shared<std::string>("client " + k);
  };
  const auto first = tc.ComputeIfAbsentAs<std::shared_ptr<std::string>>("m", good);
  const auto second = tc.ComputeIfAbsentAs<std::shared_ptr<std::string>>("m", good);
  EXPECT_EQ(calls, 3);
  // Equality of shared_ptr compares addresses, so this shows one object returned twice, not two
  // objects with equal text.
  EXPECT_EQ(first, second);
  EXPECT_EQ(*first, "client m");
  clock.Advance(11s);
  const auto third = tc.ComputeIfAbsentAs<std::shared_ptr<std::string>>("m", good);
  EXPECT_EQ(calls, 4);
  // The old object is still owned by first, so the new one cannot have reused its address.
  EXPECT_NE(third, first);
}

// One row: value is stored, n is added to it, and the result must match want in type as well as
// amount.
struct IncrementCase {
  const char* name;
  std::any value;
  std::int64_t n;
  std::any want;  // empty: the "not an integer" error
};

// Compares two std::any values, which have no == of their own. The type check is an ASSERT because
// a cast to the wrong T would throw std::bad_any_cast; it ends only this helper, not the calling
// test.
template <class T>
void expectSame(const std::any& got, const std::any& want) {
  ASSERT_EQ(got.type(), typeid(T));
  EXPECT_EQ(std::any_cast<T>(got), std::any_cast<T>(want));
}

// Increment adds in the stored type and wraps at its width: uint8 254 + 5 = 259 gives 259 - 256 =
// 3, and uint16 1 + 65538 = 65539 gives 65539 - 65536 = 3. Floating values keep their fraction, so
// 0.5 - 2 is -1.5. A bool is refused just as text is.
TEST(TimedCache, IncrementTable) {
  const IncrementCase cases[] = {
      {"uint8 wraps", std::uint8_t{254}, 5, std::uint8_t{3}},
      {"double adds as float", 1.5, 5, 6.5},
      {"float", 0.5f, -2, -1.5f},
      {"int8 wraps at the top", std::int8_t{127}, 1, std::int8_t{-128}},
      {"int64 wraps", std::int64_t{INT64_MAX}, 1, std::int64_t{INT64_MIN}},
      {"uint64 takes a negative n", std::uint64_t{0}, -1, std::uint64_t{UINT64_MAX}},
      {"uint16 adds a wide n", std::uint16_t{1}, 65536 + 2, std::uint16_t{3}},
      {"int", 40, 2, 42},
      {"text", std::string("a"), 1, std::any()},
      {"bool", true, 1, std::any()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    TimedCache tc(10s, 0s, clock.Fn());
    tc.Put("n", c.value);
    const auto before = tc.Items().at("n");
    clock.Advance(2s);
    if (!c.want.has_value()) {
      try {
        tc.Increment("n", c.n);
        ADD_FAILURE() << "no error";
      } catch (const cache::CacheError& e) {
        EXPECT_STREQ(e.what(), "The value for n is not an integer");
      }
      continue;
    }
    tc.Increment("n", c.n);
    const auto after = tc.Items().at("n");
    EXPECT_EQ(after->AccessTime.load(), before->AccessTime.load());
    EXPECT_EQ(after->Expiration, before->Expiration);
    // Changing a value is not a lookup, so the count stays at 0.
    EXPECT_EQ(after->UseCount.load(), 0);
    // expectSame needs its type at compile time, so it is picked here from the type held in want.
    // A row with another type needs its own branch, or it ends in the failure at the bottom.
    const auto& t = c.want.type();
    if (t == typeid(std::uint8_t)) expectSame<std::uint8_t>(after->Value, c.want);
    else if (t == typeid(double)) expectSame<double>(after->Value, c.want);
    else if (t == typeid(float)) expectSame<float>(after->Value, c.want);
    else if (t == typeid(std::int8_t)) expectSame<std::int8_t>(after->Value, c.want);
    else if (t == typeid(std::int64_t)) expectSame<std::int64_t>(after->Value, c.want);
    else if (t == typeid(std::uint64_t)) expectSame<std::uint64_t>(after->Value, c.want);
    else if (t == typeid(std::uint16_t)) expectSame<std::uint16_t>(after->Value, c.want);
    else if (t == typeid(int)) expectSame<int>(after->Value, c.want);
    else ADD_FAILURE() << "row type not handled";
  }
}

// Both rounds expect the same error. In round 0 the key was never stored; in round 1 the entry put
// at the end of round 0 is 11s old against a lifetime of 10s, and still unswept.
TEST(TimedCache, IncrementOfMissingOrExpiredEntry) {
  FakeClock clock;
  TimedCache tc(10s, 0s, clock.Fn());
  for (int round = 0; round < 2; ++round) {
    try {
      tc.Increment("n", 1);
      ADD_FAILURE() << "no error in round " << round;
    } catch (const cache::CacheError& e) {
      EXPECT_STREQ(e.what(), "Item n not found");
    }
    tc.Put("n", 1);
    clock.Advance(11s);
  }
}

/// Delete and DeleteExpired report each removed entry once, after the lock is
/// released (the callback uses the cache); Clear and Put never call it.
TEST(TimedCache, EvictionCallback) {
  FakeClock clock;
  TimedCache tc(10s, 0s, clock.Fn());
  std::vector<std::pair<std::string, int>> evicted;
  std::vector<std::size_t> countsSeen;
  tc.OnEvicted([&](const std::string& k, const std::any& v) {
    evicted.emplace_back(k, std::any_cast<int>(v));
    // Taken before the Put below, so it tells whether the evicted entry had already left the
    // cache.
    countsSeen.push_back(tc.Count());
    tc.Put("seen:" + k, 0);
  });
  tc.Put("a", 1);
  tc.Put("a", 2);  // replaced silently
  tc.Delete("missing");
  EXPECT_TRUE(evicted.empty());
  tc.Delete("a");
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0], (std::pair<std::string, int>("a", 2)));
  EXPECT_EQ(countsSeen[0], 0u);
  EXPECT_TRUE(tc.Get("seen:a"));

  evicted.clear();
  // This also drops seen:a, which would otherwise be 11s old at the sweep below and be reported as
  // a third eviction.
  tc.Clear();
  tc.Put("b", 3);
  tc.Put("c", 4);
  tc.Add("forever", 5, -1s);
  clock.Advance(10s);
  tc.Put("d", 6);  // stored later: still live after the next step
  clock.Advance(1s);
  // By now b and c are 11s old and past their 10s, d is 1s old, and forever has no end, so two
  // entries go.
  tc.DeleteExpired();
  // The map makes the check independent of the order of the sweep. It would also merge repeated
  // keys, so the size check that follows is needed to show none was reported twice.
  std::map<std::string, int> got(evicted.begin(), evicted.end());
  EXPECT_EQ(got, (std::map<std::string, int>{{"b", 3}, {"c", 4}}));
  EXPECT_EQ(evicted.size(), 2u);
  EXPECT_TRUE(tc.Get("d"));
  EXPECT_TRUE(tc.Get("forever"));
  // The callback stored these during the sweep, so their age is 0.
  EXPECT_TRUE(tc.Get("seen:b"));
  EXPECT_TRUE(tc.Get("seen:c"));

  evicted.clear();
  tc.Clear();
  EXPECT_EQ(tc.Count(), 0u);
  EXPECT_TRUE(evicted.empty());
}

/// The sweeper removes expired entries on its own and stops with the cache.
TEST(TimedCache, SweeperEvictsExpiredEntries) {
  FakeClock clock;
  // Declared outside the block so that it outlives the cache, whose sweeper sets it through a
  // reference.
  std::promise<std::string> evicted;
  {
    TimedCache tc(10s, 1ms, clock.Fn());
    // Registered before the first Put so that no eviction is missed. A promise takes one value and
    // a second set_value throws, hence call_once. A once_flag can be neither copied nor moved, so
    // a shared_ptr holds it and the lambda stays copyable.
    tc.OnEvicted([&, once = std::make_shared<std::once_flag>()](const std::string& k, const std::any&) {
      std::call_once(*once, [&] { evicted.set_value(k); });
    });
    tc.Put("old", 1);
    clock.Advance(11s);
    // Stored after the clock moved, so its age stays 0 and sweeps leave it alone.
    tc.Put("new", 2);
    auto f = evicted.get_future();
    // Entries age by the fake clock, but the sweeper wakes in real time, so this wait is real. It
    // ends as soon as the eviction is reported; 60s is only the limit.
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(f.get(), "old");
    EXPECT_TRUE(tc.Get("new"));
  }  // destroying the cache stops and joins its sweeper
  TimedCache idle(10s, 24h, clock.Fn());  // a sleeping sweeper must not delay destruction either
  EXPECT_EQ(idle.Count(), 0u);
}

// A directory for one test, removed with its contents when the object goes out of scope, also when
// a failed ASSERT or FAIL leaves the test early.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // The process id and a random number keep test processes running side by side out of each
    // other's directory.
    path_ = std::filesystem::temp_directory_path() /
            ("kt_cache_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Only builds the path; neither the file nor a subdirectory in name is created.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// Saved values come back with their own types and their four members; live
/// cached entries win over loaded ones, expired ones lose.
TEST(TimedCache, SaveAndLoadRoundTrip) {
  // Timeline: src stores at 0s and saves at 1s; dst stores its stale at 1s with a 5s lifetime; at
  // 7s that entry is 6s old and expired, live is stored fresh, and the load follows.
  FakeClock clock;
  TimedCache src(10s, 0s, clock.Fn());
  src.Put("u8", std::uint8_t{200});
  src.Put("i64", std::int64_t{-5});
  // Where int64_t is long, as on 64-bit Linux, long long is a separate type to std::any, so it
  // gets a row besides i64.
  src.Put("ll", 7LL);
  src.Put("u64", std::uint64_t{UINT64_MAX});
  src.Put("f", 0.25f);
  src.Put("d", 2.5);
  src.Put("b", true);
  src.Put("s", std::string("text"));
  src.Put("codes", std::vector<std::string>{"machine:script:run", "role:save"});
  src.Add("forever", std::string("x"), -1s);
  src.Put("live", std::string("saved"));
  src.Put("stale", std::string("saved"));
  clock.Advance(1s);
  src.Get("s");
  src.Get("s");
  std::stringstream buf;
  src.Save(buf);

  TimedCache dst(5s, 0s, clock.Fn());
  dst.Put("stale", std::string("cached"));
  clock.Advance(6s);  // "stale" expires here
  dst.Put("live", std::string("cached"));
  dst.Load(buf);

  EXPECT_EQ(dst.GetAs<std::string>("live"), "cached");
  EXPECT_EQ(dst.GetAs<std::string>("stale"), "saved");
  // Loaded entries keep the 10s lifetime of src, counted from 0s, so they are still live at 7s.
  // The 5s default of dst would have ended them.
  EXPECT_EQ(dst.GetAs<std::uint8_t>("u8"), 200);
  EXPECT_EQ(dst.GetAs<std::int64_t>("i64"), -5);
  EXPECT_EQ(dst.GetAs<long long>("ll"), 7LL);
  EXPECT_EQ(dst.GetAs<std::uint64_t>("u64"), UINT64_MAX);
  EXPECT_EQ(dst.GetAs<float>("f"), 0.25f);
  EXPECT_EQ(dst.GetAs<double>("d"), 2.5);
  EXPECT_EQ(dst.GetAs<bool>("b"), true);
  EXPECT_EQ(dst.GetAs<std::vector<std::string>>("codes"),
            (std::vector<std::string>{"machine:script:run", "role:save"}));
  const auto srcItems = src.Items();
  const auto dstItems = dst.Items();
  // Use counts are left out here because the lookup of u8 in dst has raised its count. AccessTime
  // still matches, since dst does not refresh on lookup.
  for (const char* k : {"s", "forever", "u8"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(dstItems.at(k)->Expiration, srcItems.at(k)->Expiration);
    EXPECT_EQ(dstItems.at(k)->AccessTime.load(), srcItems.at(k)->AccessTime.load());
  }
  EXPECT_EQ(dstItems.at("s")->UseCount.load(), 2);  // the two lookups before saving
  // The negative lifetime given to Add is held as 0, which stands for no expiry.
  EXPECT_EQ(dstItems.at("forever")->Expiration, 0);
  EXPECT_EQ(dstItems.at("s")->Expiration, Duration(10s).count());
}

// Save gives up on a value whose type it cannot write and names its key; Load throws on input it
// cannot read in full. The default lifetime of 0s keeps entries from expiring, so no fake clock is
// needed.
TEST(TimedCache, SaveRefusesUnknownTypesAndLoadRefusesBrokenStreams) {
  struct Opaque {};
  TimedCache tc(0s, 0s);
  tc.Put("ok", 1);
  tc.Put("cli", std::make_shared<Opaque>());
  std::stringstream out;
  try {
    tc.Save(out);
    FAIL() << "saved a value of an unknown type";
  } catch (const cache::CacheError& e) {
    EXPECT_STREQ(e.what(), "Item cli holds a value of a type that cannot be saved");
  }

  TimedCache dst(0s, 0s);
  dst.Put("keep", 1);
  std::stringstream broken("\xa1\x65items\x81\xa1");  // cut off inside the first entry
  EXPECT_THROW(dst.Load(broken), cache::CacheError);
  std::stringstream garbage("not cbor at all");
  EXPECT_THROW(dst.Load(garbage), cache::CacheError);
  // After two failed loads the entry put before them is still the only one, so a load that breaks
  // off adds nothing.
  EXPECT_EQ(dst.Count(), 1u);
  EXPECT_EQ(dst.GetAs<int>("keep"), 1);
}

// A load yields the contents of the latest save, and a path that cannot be opened raises
// std::system_error.
TEST(TimedCache, SaveFileAndLoadFile) {
  TempDir dir;
  TimedCache src(0s, 0s);
  src.Put("k", std::string("v"));
  src.SaveFile(dir.File("cache.bin"));
  src.Put("k", std::string("overwritten"));
  src.SaveFile(dir.File("cache.bin"));  // truncates

  TimedCache dst(0s, 0s);
  dst.LoadFile(dir.File("cache.bin"));
  EXPECT_EQ(dst.GetAs<std::string>("k"), "overwritten");
  try {
    dst.LoadFile(dir.File("missing.bin"));
    FAIL() << "loaded a missing file";
  } catch (const std::system_error& e) {
    // Comparing with std::errc goes through the portable error condition, not the platform's own
    // error number.
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  // SaveFile does not create the directories leading to its file.
  EXPECT_THROW(src.SaveFile(dir.File("no/such/dir/cache.bin")), std::system_error);
}

}  // namespace
