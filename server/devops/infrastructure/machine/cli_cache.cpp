#include "server/devops/infrastructure/machine/cli_cache.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/global/global.hpp"
#include "base/logger/logger.hpp"

namespace machine {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdleLifetime = 30min;
constexpr auto kSweepInterval = 5s;

/// What the cache holds for one machine. The Cli is made under the slot's own
/// lock, so that the first requests for one machine share one dial while
/// requests for other machines go on.
struct Slot {
  std::mutex dialMu;
  std::shared_ptr<Cli> cli;          // under dialMu
  std::atomic<bool> retired{false};  // dropped: a new slot serves the machine
  int pins = 0;                      // under pinMu: open terminals on the Cli
};

using SlotPtr = std::shared_ptr<Slot>;

// Lives as long as the process and is never destroyed: a Cli closed while the
// process ends would run into the SSH library's crypto already torn down.
cache::TimedCache* cliCache = nullptr;
std::string knownHostsFile;
// Dropping a slot is "delete the entry if it still holds this slot"; one at a
// time, so that no caller deletes the fresh slot another one just made.
std::mutex dropMu;
// The slots whose Cli carries open terminals. A pinned slot that the sweep
// removed is taken back into the cache by the next request, and its Cli is
// closed only when the last terminal on it ended. Lock order: the cache's
// lock, then pinMu; nothing calls the cache while holding pinMu.
std::mutex pinMu;
std::unordered_map<std::string, SlotPtr> pinned;
// Slots retired (the machine was saved) while terminals ran on them, which
// keep their Cli until the last of those terminals ends, or until the
// machine is removed. Under pinMu.
std::unordered_multimap<std::string, SlotPtr> kept;

void eraseKept(const std::string& key, const SlotPtr& slot) {
  const auto [from, to] = kept.equal_range(key);
  for (auto it = from; it != to; ++it) {
    if (it->second == slot) {
      kept.erase(it);
      return;
    }
  }
}

/// Closes the slot's Cli once: whoever comes first takes it out.
void closeCli(const std::string& key, const SlotPtr& slot) {
  std::shared_ptr<Cli> cli;
  {
    std::lock_guard dial(slot->dialMu);
    cli = std::exchange(slot->cli, nullptr);
  }
  if (!cli) return;
  global::Log->Info("删除机器连接缓存 id: " + key);
  try {
    cli->Close();
  } catch (const std::exception& e) {
    global::Log->Error("关闭机器连接失败 id: " + key + ": " + e.what());
  }
}

bool isPinned(const SlotPtr& slot) {
  std::lock_guard lock(pinMu);
  return slot->pins > 0;
}

void onEvicted(const std::string& key, const std::any& value) {
  const auto& slot = std::any_cast<const SlotPtr&>(value);
  if (!isPinned(slot)) closeCli(key, slot);
}

/// The slot a request without a cached one gets: the pinned one of the
/// machine, else a new one. Runs under the cache's lock.
SlotPtr slotFor(const std::string& key) {
  std::lock_guard lock(pinMu);
  if (const auto it = pinned.find(key); it != pinned.end()) return it->second;
  return std::make_shared<Slot>();
}

bool cacheHolds(const std::string& key, const SlotPtr& slot) {
  const auto items = cliCache->Items();
  const auto it = items.find(key);
  return it != items.end() && std::any_cast<const SlotPtr&>(it->second->Value) == slot;
}

/// Takes the slot out of service: the next request makes a new one. Its Cli
/// is closed now, or (terminals Keep) when the last terminal on it ends.
void retire(const std::string& key, const SlotPtr& slot, OpenTerminals terminals) {
  bool carriesTerminals = false;
  bool first = false;
  {
    std::lock_guard lock(pinMu);
    first = !slot->retired.exchange(true);
    if (const auto it = pinned.find(key); it != pinned.end() && it->second == slot) pinned.erase(it);
    carriesTerminals = slot->pins > 0;
    if (first && carriesTerminals && terminals == OpenTerminals::Keep) kept.emplace(key, slot);
  }
  if (!first) {  // retired already (by a request that found it broken, say)
    if (carriesTerminals && terminals == OpenTerminals::End) closeCli(key, slot);
    return;
  }
  std::lock_guard lock(dropMu);
  if (cacheHolds(key, slot)) {
    cliCache->Delete(key);  // the eviction handler closes the Cli unless pinned
  } else if (!carriesTerminals) {
    closeCli(key, slot);
  }
  if (carriesTerminals && terminals == OpenTerminals::End) closeCli(key, slot);
}

std::shared_ptr<Cli> newClient(const std::optional<ConnInfo>& machine) {
  if (!machine) throw std::runtime_error("机器不存在");
  global::Log->Info(fmt::format("机器连接：{}:{}", machine->Ip, machine->Port));
  auto cli = std::make_shared<Cli>(*machine, knownHostsFile);
  cli->Connect();
  return cli;
}

class slotPin final : public CliPin {
 public:
  slotPin(std::string key, SlotPtr slot) : key_(std::move(key)), slot_(std::move(slot)) {}
  ~slotPin() override {
    {
      std::lock_guard lock(pinMu);
      if (--slot_->pins > 0) return;
      if (const auto it = pinned.find(key_); it != pinned.end() && it->second == slot_) pinned.erase(it);
      eraseKept(key_, slot_);
    }
    // Removed by the sweep or retired while the terminals ran: close it now.
    // Unpinned and out of the cache, no request can find it any more.
    if (!cacheHolds(key_, slot_)) closeCli(key_, slot_);
  }

 private:
  const std::string key_;
  const SlotPtr slot_;
};

}  // namespace

void CloseAllClis() {
  if (!cliCache) return;
  std::vector<SlotPtr> slots;
  for (const auto& [key, item] : cliCache->Items()) slots.push_back(std::any_cast<const SlotPtr&>(item->Value));
  {
    std::lock_guard lock(pinMu);
    for (const auto& [key, slot] : pinned) slots.push_back(slot);
    for (const auto& [key, slot] : kept) slots.push_back(slot);
  }
  for (const auto& slot : slots) {
    std::shared_ptr<Cli> cli;
    {
      std::lock_guard lock(slot->dialMu);
      cli = slot->cli;
    }
    if (cli) cli->Close();
  }
}

void InitCliCache(std::string knownHosts, cache::Clock clock) {
  knownHostsFile = std::move(knownHosts);
  auto* fresh = new cache::TimedCache(kIdleLifetime, kSweepInterval, std::move(clock));
  fresh->WithUpdateAccessTime(true).OnEvicted(onEvicted);
  {
    std::lock_guard lock(pinMu);
    pinned.clear();
    kept.clear();
  }
  delete std::exchange(cliCache, fresh);  // tests start afresh; the old Clis are closed
}

const std::string& KnownHostsFile() { return knownHostsFile; }

std::shared_ptr<Cli> GetCli(std::uint64_t machineId, const MachineLoader& getMachine) {
  const std::string key = std::to_string(machineId);
  for (;;) {
    const auto slot = cliCache->ComputeIfAbsentAs<SlotPtr>(key, slotFor);
    std::unique_lock dial(slot->dialMu);
    if (slot->retired) {  // on its way out of the cache: take the next one
      dial.unlock();
      std::this_thread::yield();
      continue;
    }
    if (slot->cli && slot->cli->IsBroken()) {
      global::Log->Warn("机器连接已断开, 重新连接: " + Describe(slot->cli->Machine()));
      dial.unlock();
      retire(key, slot, OpenTerminals::End);
      continue;
    }
    if (slot->cli) return slot->cli;
    auto cli = newClient(getMachine(machineId));
    if (slot->retired) {  // dropped while dialling (the machine was saved): dial with its new settings
      cli->Close();
      continue;
    }
    slot->cli = cli;
    return cli;
  }
}

void DropCli(std::uint64_t machineId, OpenTerminals terminals) {
  const std::string key = std::to_string(machineId);
  std::optional<SlotPtr> slot = cliCache->GetAs<SlotPtr>(key);
  std::vector<SlotPtr> older;  // kept by earlier saves
  {
    std::lock_guard lock(pinMu);
    if (!slot) {
      if (const auto it = pinned.find(key); it != pinned.end()) slot = it->second;
    }
    if (terminals == OpenTerminals::End) {
      const auto [from, to] = kept.equal_range(key);
      for (auto it = from; it != to; ++it) older.push_back(it->second);
      kept.erase(key);
    }
  }
  if (slot) retire(key, *slot, terminals);
  for (const auto& s : older) closeCli(key, s);
}

std::unique_ptr<CliPin> PinCli(std::uint64_t machineId, const std::shared_ptr<Cli>& cli) {
  const std::string key = std::to_string(machineId);
  const auto slot = cliCache->GetAs<SlotPtr>(key);
  if (!slot) return nullptr;
  {
    std::lock_guard dial(slot->get()->dialMu);
    if (slot->get()->cli != cli) return nullptr;
  }
  std::lock_guard lock(pinMu);
  if (slot->get()->retired) return nullptr;
  ++slot->get()->pins;
  pinned[key] = *slot;
  return std::make_unique<slotPin>(key, *slot);
}

}  // namespace machine
