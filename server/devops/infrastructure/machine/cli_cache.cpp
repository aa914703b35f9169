#include "server/devops/infrastructure/machine/cli_cache.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/global/global.hpp"
#include "base/httpx/io_thread.hpp"
#include "base/logger/logger.hpp"
#include "server/devops/infrastructure/machine/cli_closer.hpp"

namespace machine {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdleLifetime = 30min;
constexpr auto kSweepInterval = 5s;
constexpr auto kBulkIdle = 1min;

/// An extra Cli of a machine for bulk transfers.
struct Bulk {
  std::weak_ptr<Cli> cli;
  const Cli* raw;   // the same, to count its transfers without a lease
  std::string key;  // its entry in bulkCache
};

/// The Clis of one machine that someone still holds.
struct Machine {
  std::weak_ptr<Cli> current;            // the one GetCli hands out
  std::vector<std::weak_ptr<Cli>> held;  // current and those left to their holders by saves
  bool dialing = false;                  // a GetCli is making the next current one
  std::uint64_t renewals = 0;            // RenewCli/EndClis so far: a dial begun before one is not taken
  std::vector<Bulk> bulk;                // the extra Clis GetBulkSftp hands out
  std::optional<std::int64_t> refused;   // when the last dial of an extra Cli failed (cache clock)
};

// mu guards machines and the dial flags; dialled wakes the requests that
// wait for another one's dial. Nothing under mu lets go of a lease: a Cli is
// freed (and its thread joined) only off the lock.
std::mutex mu;
std::condition_variable dialled;
std::unordered_map<std::uint64_t, Machine> machines;

// The cache's own reference of each machine's current Cli, for the idle rule.
// It lives as long as the process and is never destroyed: a Cli closed while
// the process ends would run into the SSH library's crypto already torn down.
cache::TimedCache* cliCache = nullptr;
std::string knownHostsFile;

// The same for the extra Clis (one minute after their last transfer), the
// clock both caches run on, and the bulk transfers on each Cli (under mu).
cache::TimedCache* bulkCache = nullptr;
cache::Clock clockNow = cache::SystemNow;
std::unordered_map<const Cli*, std::size_t> transfers;
std::uint64_t bulkSerial = 0;
std::atomic<std::size_t> bulkLimit{4};

/// The deleter of every lease: frees the Cli, which closes it, or hands it
/// to the closer where this thread must not wait for that.
void letGo(Cli* cli) {
  if (cli->OnOwnThread() || httpx::OnIoThread()) {
    TheCliCloser().Take(cli);
  } else {
    delete cli;
  }
}

/// The Clis of m that are still held. Under mu.
std::vector<std::shared_ptr<Cli>> heldClis(const Machine& m) {
  std::vector<std::shared_ptr<Cli>> out;
  for (const auto& weak : m.held) {
    if (auto cli = weak.lock()) out.push_back(std::move(cli));
  }
  return out;
}

void onEvicted(const std::string& key, const std::any&) { global::Log->Info("删除机器连接缓存 id: " + key); }

std::shared_ptr<Cli> newClient(const std::optional<ConnInfo>& machine) {
  if (!machine) throw std::runtime_error("机器不存在");
  global::Log->Info(fmt::format("机器连接：{}:{}", machine->Ip, machine->Port));
  std::shared_ptr<Cli> cli(new Cli(*machine, knownHostsFile), letGo);
  cli->Connect();
  return cli;
}

/// Takes the machine's one dial, or waits for the one under way and answers
/// false: what that brought is to be looked at first. Under mu.
bool takeDial(std::unique_lock<std::mutex>& lock, Machine& m) {
  if (!m.dialing) return m.dialing = true;
  dialled.wait(lock);
  return false;
}

/// The machine's dial ended, whichever way; wakes those waiting for it. Under mu.
Machine& endDial(std::uint64_t machineId) {
  auto& m = machines[machineId];
  m.dialing = false;
  dialled.notify_all();
  return m;
}

}  // namespace

void InitCliCache(std::string knownHosts, cache::Clock clock) {
  knownHostsFile = std::move(knownHosts);
  auto* fresh = new cache::TimedCache(kIdleLifetime, kSweepInterval, clock);
  fresh->WithUpdateAccessTime(true).OnEvicted(onEvicted);
  auto* freshBulk = new cache::TimedCache(kBulkIdle, kSweepInterval, clock);
  std::unordered_map<std::uint64_t, Machine> forgotten;
  cache::TimedCache* oldBulk = nullptr;
  {
    std::lock_guard lock(mu);
    forgotten.swap(machines);
    clockNow = std::move(clock);
    oldBulk = std::exchange(bulkCache, freshBulk);
  }
  delete oldBulk;
  delete std::exchange(cliCache, fresh);  // tests start afresh; Clis no one else holds are closed
  TheCliCloser().Drain();
}

const std::string& KnownHostsFile() { return knownHostsFile; }

std::shared_ptr<Cli> GetCli(std::uint64_t machineId, const MachineLoader& getMachine) {
  const std::string key = std::to_string(machineId);
  std::shared_ptr<Cli> cli;  // declared before the lock: let go of off it
  std::unique_lock lock(mu);
  const auto letGoOffLock = [&] {
    lock.unlock();
    cli.reset();
    lock.lock();
  };
  for (;;) {
    cli = machines[machineId].current.lock();
    if (cli) {
      // Off the lock: the Cli's own lock may be held for a round trip to its
      // machine (starting its SFTP client), which must not hold up requests
      // for other machines.
      lock.unlock();
      const bool broken = cli->IsBroken();
      lock.lock();
      auto& m = machines[machineId];
      if (m.current.lock() != cli) {  // renewed or replaced meanwhile
        letGoOffLock();
        continue;
      }
      if (!broken) {
        if (!cliCache->Get(key)) cliCache->Put(key, cli);  // let go of by the idle sweep, yet still leased
        return cli;
      }
      global::Log->Warn("机器连接已断开, 重新连接: " + Describe(cli->Machine()));
      m.current.reset();
      cliCache->Delete(key);
      letGoOffLock();
      continue;
    }
    auto& m = machines[machineId];
    if (!takeDial(lock, m)) continue;
    const auto renewals = m.renewals;
    lock.unlock();
    try {
      cli = newClient(getMachine(machineId));
    } catch (...) {
      lock.lock();
      endDial(machineId);
      throw;
    }
    lock.lock();
    auto& dialledFor = endDial(machineId);
    if (dialledFor.renewals != renewals) {  // saved or removed meanwhile: dial with what is stored now
      letGoOffLock();
      continue;
    }
    std::erase_if(dialledFor.held, [](const std::weak_ptr<Cli>& weak) { return weak.expired(); });
    dialledFor.held.push_back(cli);
    dialledFor.current = cli;
    cliCache->Put(key, cli);
    return cli;
  }
}

void RenewCli(std::uint64_t machineId) {
  std::shared_ptr<Cli> old;  // let go of off the lock: closed here when no one else holds it
  std::vector<std::shared_ptr<Cli>> oldBulk;
  std::lock_guard lock(mu);
  const auto it = machines.find(machineId);
  if (it == machines.end()) return;
  ++it->second.renewals;
  old = std::exchange(it->second.current, {}).lock();
  cliCache->Delete(std::to_string(machineId));
  for (const auto& extra : std::exchange(it->second.bulk, {})) {
    if (auto cli = extra.cli.lock()) oldBulk.push_back(std::move(cli));
    bulkCache->Delete(extra.key);
  }
}

void EndClis(std::uint64_t machineId) {
  std::vector<std::shared_ptr<Cli>> ending;
  {
    std::lock_guard lock(mu);
    const auto it = machines.find(machineId);
    if (it == machines.end()) return;
    ending = heldClis(it->second);
    ++it->second.renewals;
    it->second.current.reset();
    it->second.held.clear();
    for (const auto& extra : it->second.bulk) bulkCache->Delete(extra.key);
    it->second.bulk.clear();
    if (!it->second.dialing) machines.erase(it);  // a dial under way still reads its renewals
    cliCache->Delete(std::to_string(machineId));
  }
  for (const auto& cli : ending) cli->Close();
}

void CloseAllClis() {
  std::vector<std::shared_ptr<Cli>> all;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, m] : machines) {
      for (auto& cli : heldClis(m)) all.push_back(std::move(cli));
    }
  }
  for (const auto& cli : all) cli->Close();
  all.clear();
  TheCliCloser().Drain();
}

CliCensus CountClis() {
  const auto alive = [](const std::weak_ptr<Cli>& weak) { return !weak.expired(); };
  CliCensus census;
  std::lock_guard lock(mu);
  for (const auto& [id, m] : machines) {
    const std::size_t current = alive(m.current) ? 1 : 0;
    const auto bulk = static_cast<std::size_t>(
        std::count_if(m.bulk.begin(), m.bulk.end(), [&](const Bulk& extra) { return alive(extra.cli); }));
    const auto held = static_cast<std::size_t>(std::count_if(m.held.begin(), m.held.end(), alive));
    census.Current += current;
    census.Bulk += bulk;
    census.Retired += held - std::min(held, current + bulk);
    if (m.dialing) ++census.Dialing;
  }
  return census;
}

void SetBulkConnections(std::size_t limit) { bulkLimit = limit; }

namespace {

/// One bulk transfer on cli: counted while it lasts; an extra Cli's idle
/// minute starts anew when it ends.
struct Transfer {
  Transfer(std::uint64_t id, std::shared_ptr<Cli> on) : machineId(id), cli(std::move(on)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    sftp.reset();
    std::lock_guard lock(mu);
    if (const auto n = transfers.find(cli.get()); n != transfers.end() && --n->second == 0) transfers.erase(n);
    const auto m = machines.find(machineId);
    if (m == machines.end()) return;
    for (const auto& extra : m->second.bulk) {
      if (extra.raw == cli.get()) bulkCache->Put(extra.key, cli);  // cli is held here: nothing closes under mu
    }
  }
  const std::uint64_t machineId;
  const std::shared_ptr<Cli> cli;
  std::shared_ptr<SftpCli> sftp;
};

std::size_t transfersOn(const Cli* cli) {
  const auto n = transfers.find(cli);
  return n == transfers.end() ? 0 : n->second;
}

/// A transfer on the machine's Cli that carries the fewest, a new extra one
/// when all carry one and the limit allows, counted already; shared is a
/// lease of the machine's current Cli.
std::shared_ptr<Transfer> startTransfer(std::uint64_t machineId, const std::shared_ptr<Cli>& shared,
                                        const MachineLoader& getMachine) {
  std::shared_ptr<Cli> cli;  // declared before the lock: let go of off it
  std::unique_lock lock(mu);
  for (;;) {
    auto& m = machines[machineId];
    std::erase_if(m.bulk, [](const Bulk& extra) { return extra.cli.expired(); });
    const Bulk* least = nullptr;  // none: the shared one
    for (const auto& extra : m.bulk) {
      if (transfersOn(extra.raw) < transfersOn(least ? least->raw : shared.get())) least = &extra;
    }
    const bool refusedLately = m.refused && clockNow() - *m.refused <= std::chrono::nanoseconds(kBulkIdle).count();
    if (transfersOn(least ? least->raw : shared.get()) == 0 || m.bulk.size() >= bulkLimit || refusedLately) {
      if (!least) {
        ++transfers[shared.get()];
        return std::make_shared<Transfer>(machineId, shared);
      }
      cli = least->cli.lock();
      if (!cli) continue;  // let go of just now
      ++transfers[cli.get()];
      bulkCache->Put(least->key, cli);
      return std::make_shared<Transfer>(machineId, std::move(cli));
    }
    if (!takeDial(lock, m)) continue;  // the current Cli or another extra one: see what it brought
    const auto renewals = m.renewals;
    lock.unlock();
    try {
      cli = newClient(getMachine(machineId));
    } catch (const std::exception& e) {
      global::Log->Warn(std::string("机器批量连接失败, 使用已有连接: ") + e.what());
    }
    lock.lock();
    auto& dialledFor = endDial(machineId);
    if (!cli) {
      dialledFor.refused = clockNow();
      continue;
    }
    if (dialledFor.renewals != renewals) {  // saved or removed meanwhile: not one of the machine's
      lock.unlock();
      cli.reset();
      lock.lock();
      continue;
    }
    const auto key = fmt::format("{}/{}", machineId, ++bulkSerial);
    dialledFor.bulk.push_back({cli, cli.get(), key});
    std::erase_if(dialledFor.held, [](const std::weak_ptr<Cli>& weak) { return weak.expired(); });
    dialledFor.held.push_back(cli);
    bulkCache->Put(key, cli);  // cli is held: nothing closes under mu
    cli.reset();
  }
}

/// The machine no longer hands out its extra Cli cli (it broke off).
void forgetBulk(std::uint64_t machineId, const std::shared_ptr<Cli>& cli) {
  std::lock_guard lock(mu);
  const auto m = machines.find(machineId);
  if (m == machines.end()) return;
  std::erase_if(m->second.bulk, [&](const Bulk& extra) {
    if (extra.raw != cli.get()) return false;
    bulkCache->Delete(extra.key);
    return true;
  });
}

}  // namespace

std::shared_ptr<SftpCli> GetBulkSftp(std::uint64_t machineId, const std::shared_ptr<Cli>& shared,
                                     const MachineLoader& getMachine) {
  if (bulkLimit == 0) return LeasedSftp(shared);
  for (;;) {
    const auto transfer = startTransfer(machineId, shared, getMachine);
    // Off the cache's lock: the Cli's own may be held for a round trip.
    if (transfer->cli != shared && transfer->cli->IsBroken()) {
      forgetBulk(machineId, transfer->cli);
      continue;
    }
    transfer->sftp = transfer->cli->GetSftpCli();
    return std::shared_ptr<SftpCli>(transfer, transfer->sftp.get());
  }
}

std::shared_ptr<SftpCli> LeasedSftp(const std::shared_ptr<Cli>& lease) {
  return std::shared_ptr<SftpCli>(lease, lease->GetSftpCli().get());
}

}  // namespace machine
