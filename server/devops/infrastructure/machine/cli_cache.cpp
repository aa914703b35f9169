#include "server/devops/infrastructure/machine/cli_cache.hpp"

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

/// The Clis of one machine that someone still holds.
struct Machine {
  std::weak_ptr<Cli> current;            // the one GetCli hands out
  std::vector<std::weak_ptr<Cli>> held;  // current and those left to their holders by saves
  bool dialing = false;                  // a GetCli is making the next current one
  std::uint64_t renewals = 0;            // RenewCli/EndClis so far: a dial begun before one is not taken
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

}  // namespace

void InitCliCache(std::string knownHosts, cache::Clock clock) {
  knownHostsFile = std::move(knownHosts);
  auto* fresh = new cache::TimedCache(kIdleLifetime, kSweepInterval, std::move(clock));
  fresh->WithUpdateAccessTime(true).OnEvicted(onEvicted);
  std::unordered_map<std::uint64_t, Machine> forgotten;
  {
    std::lock_guard lock(mu);
    forgotten.swap(machines);
  }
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
    if (m.dialing) {
      dialled.wait(lock);
      continue;
    }
    m.dialing = true;
    const auto renewals = m.renewals;
    lock.unlock();
    try {
      cli = newClient(getMachine(machineId));
    } catch (...) {
      lock.lock();
      machines[machineId].dialing = false;
      dialled.notify_all();
      throw;
    }
    lock.lock();
    auto& dialledFor = machines[machineId];
    dialledFor.dialing = false;
    dialled.notify_all();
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
  std::lock_guard lock(mu);
  const auto it = machines.find(machineId);
  if (it == machines.end()) return;
  ++it->second.renewals;
  old = std::exchange(it->second.current, {}).lock();
  cliCache->Delete(std::to_string(machineId));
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

std::shared_ptr<SftpCli> LeasedSftp(const std::shared_ptr<Cli>& lease) {
  return std::shared_ptr<SftpCli>(lease, lease->GetSftpCli().get());
}

}  // namespace machine
