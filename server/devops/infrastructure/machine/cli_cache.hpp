#pragma once
// cliCache: the one Cli per machine that every request for the machine shares.
//
// The cache maps the machine id (as decimal text) to its Cli. An entry lives
// until 30 minutes pass without a GetCli for it; the sweep (every 5 seconds)
// then removes it, logs "删除机器连接缓存 id: ID" and closes the Cli. A Cli
// whose connection broke (the machine's sshd restarted, the network dropped,
// the Cli was closed) is removed and closed the same way by the next GetCli,
// which then dials again.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/cache/timed_cache.hpp"
#include "server/devops/infrastructure/machine/conn_info.hpp"
#include "server/devops/infrastructure/machine/machine.hpp"

namespace machine {

/// The connection settings of a machine (password in clear), or nothing when
/// there is no such machine.
using MachineLoader = std::function<std::optional<ConnInfo>(std::uint64_t machineId)>;

/// Creates cliCache (once, at start-up, before any request). Host keys are
/// checked against and recorded in the file knownHosts. The clock is for
/// tests, which may call it again: the previous cache and its Clis go.
void InitCliCache(std::string knownHosts, cache::Clock clock = cache::SystemNow);

/// The known-hosts file given to InitCliCache.
const std::string& KnownHostsFile();

/// The machine's Cli: the cached one (which refreshes its lifetime) or, when
/// there is none or it is broken, a new one made from getMachine(machineId)
/// and connected. Concurrent first requests for a machine share one
/// connection: the new Cli is made under the cache's lock (which holds up the
/// other GetCli calls meanwhile, up to the 5-second connect timeout). Throws
/// std::runtime_error "机器不存在" when the loader finds no machine and the
/// SshError of a failed connection; a failure is not cached.
std::shared_ptr<Cli> GetCli(std::uint64_t machineId, const MachineLoader& getMachine);

/// Removes the machine's cached Cli, if any, and closes it (its sessions, open
/// terminals among them, end). The next GetCli dials anew with the machine's
/// current settings.
void DropCli(std::uint64_t machineId);

}  // namespace machine
