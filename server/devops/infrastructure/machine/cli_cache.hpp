#pragma once
// cliCache: the one Cli per machine that every request for the machine shares.
//
// The cache maps the machine id (as decimal text) to its Cli. An entry lives
// until 30 minutes pass without a GetCli for it; the sweep (every 5 seconds)
// then removes it, logs "删除机器连接缓存 id: ID" and closes the Cli. A Cli
// whose connection broke (the machine's sshd restarted, the network dropped,
// the Cli was closed) is removed and closed the same way by the next GetCli,
// which then dials again. A Cli that carries an open terminal (PinCli) is not
// closed by the sweep however long it is idle; it is closed once the last
// terminal on it has ended.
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
/// connection: the new Cli is made under a lock of that machine's own (up to
/// the 5-second connect timeout), so requests for other machines do not wait
/// for it. Throws
/// std::runtime_error "机器不存在" when the loader finds no machine and the
/// SshError of a failed connection; a failure is not cached.
std::shared_ptr<Cli> GetCli(std::uint64_t machineId, const MachineLoader& getMachine);

/// What dropping a Cli does to the terminals open on it.
enum class OpenTerminals {
  End,   // they end with the Cli
  Keep,  // they go on; the Cli is closed when the last of them has ended
};

/// Removes the machine's cached Cli, if any, and closes it (with Keep: once
/// its terminals have ended; with End also the Clis that earlier drops with
/// Keep left to their terminals). The next GetCli dials anew with the machine's
/// current settings; a Cli being dialled meanwhile is closed as its dial
/// completes, and that GetCli dials again.
void DropCli(std::uint64_t machineId, OpenTerminals terminals = OpenTerminals::End);

/// Closes every Cli the cache knows (cached, pinned by terminals, kept for
/// them) and waits for their connections' threads: for the process's end,
/// while the SSH library's crypto is still there. The cache itself stays.
void CloseAllClis();

/// While held, the Cli it was made for is not closed for being idle.
class CliPin {
 public:
  virtual ~CliPin() = default;
};

/// Pins cli, the machine's cached Cli (as GetCli returned it); nothing when
/// the cache no longer holds it.
std::unique_ptr<CliPin> PinCli(std::uint64_t machineId, const std::shared_ptr<Cli>& cli);

}  // namespace machine
