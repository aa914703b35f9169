#include "server/devops/infrastructure/machine/cli_cache.hpp"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/global/global.hpp"
#include "base/logger/logger.hpp"

namespace machine {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdleLifetime = 30min;
constexpr auto kSweepInterval = 5s;

// Lives as long as the process and is never destroyed: a Cli closed while the
// process ends would run into the SSH library's crypto already torn down.
cache::TimedCache* cliCache = nullptr;
std::string knownHostsFile;
// Dropping a broken Cli is "delete the entry if it still holds this Cli";
// one at a time, so that no caller deletes the fresh Cli another one just made.
std::mutex dropMu;

void onEvicted(const std::string& key, const std::any& value) {
  global::Log->Info("删除机器连接缓存 id: " + key);
  try {
    std::any_cast<const std::shared_ptr<Cli>&>(value)->Close();
  } catch (const std::exception& e) {
    global::Log->Error("关闭机器连接失败 id: " + key + ": " + e.what());
  }
}

std::shared_ptr<Cli> newClient(const std::optional<ConnInfo>& machine) {
  if (!machine) throw std::runtime_error("机器不存在");
  global::Log->Info(fmt::format("机器连接：{}:{}", machine->Ip, machine->Port));
  auto cli = std::make_shared<Cli>(*machine, knownHostsFile);
  cli->Connect();
  return cli;
}

std::shared_ptr<Cli> lookup(const std::string& key, std::uint64_t machineId, const MachineLoader& getMachine) {
  return cliCache->ComputeIfAbsentAs<std::shared_ptr<Cli>>(
      key, [&](const std::string&) { return newClient(getMachine(machineId)); });
}

void dropBroken(const std::string& key, const std::shared_ptr<Cli>& cli) {
  std::lock_guard lock(dropMu);
  const auto current = cliCache->GetAs<std::shared_ptr<Cli>>(key);
  if (!current || *current != cli) return;  // already replaced
  global::Log->Warn("机器连接已断开, 重新连接: " + Describe(cli->Machine()));
  cliCache->Delete(key);
}

}  // namespace

void InitCliCache(std::string knownHosts, cache::Clock clock) {
  knownHostsFile = std::move(knownHosts);
  auto* fresh = new cache::TimedCache(kIdleLifetime, kSweepInterval, std::move(clock));
  fresh->WithUpdateAccessTime(true).OnEvicted(onEvicted);
  delete std::exchange(cliCache, fresh);  // tests start afresh; the old Clis are closed
}

const std::string& KnownHostsFile() { return knownHostsFile; }

std::shared_ptr<Cli> GetCli(std::uint64_t machineId, const MachineLoader& getMachine) {
  const std::string key = std::to_string(machineId);
  auto cli = lookup(key, machineId, getMachine);
  if (!cli->IsBroken()) return cli;
  dropBroken(key, cli);
  return lookup(key, machineId, getMachine);
}

void DropCli(std::uint64_t machineId) {
  std::lock_guard lock(dropMu);
  cliCache->Delete(std::to_string(machineId));
}

}  // namespace machine
