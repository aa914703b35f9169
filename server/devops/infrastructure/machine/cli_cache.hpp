#pragma once
// cliCache: the one Cli per machine that new requests for the machine share,
// and the leases that keep a Cli open while it is used.
//
// A lease is a std::shared_ptr<Cli> as GetCli hands it out. Whoever uses a
// Cli holds one for as long as it does: a request for the length of its
// work, a terminal until its shell ended, a download until its body is sent,
// the status sampler for one reading. The cache holds one more and lets go
// of it
//  - when 30 minutes passed without a GetCli for the machine (the sweep,
//    every 5 seconds, logs "删除机器连接缓存 id: ID"),
//  - when the next GetCli finds the connection broken (and then dials again),
//  - on RenewCli (the machine was saved) and on EndClis (it was removed).
// A Cli is closed when its last lease goes, whichever holder that is. Where
// that thread must not wait for the connection to close, the Cli is handed
// to the closer (cli_closer.hpp), whose thread frees it and joins its
// connection's thread: on the Cli's own connection thread (a terminal whose
// shell ended lets go inside the session's end callback; a thread never
// waits for itself) and on an I/O thread of the listener (a download's body
// let go when the answer is done).
//
// While a Cli the cache let go of is still leased, GetCli hands it out again
// (and caches it again) as long as it is the machine's current one: an idle
// sweep under an open terminal does not make the next request dial. After a
// RenewCli it is no longer current; its holders go on with it, new requests
// dial anew. EndClis reaches every Cli of the machine still leased, current
// or not, and closes it: whatever its holders do on it fails and ends.
//
// Bulk transfers (downloads, uploads, the directory archive) take their SFTP
// client from GetBulkSftp, which may spread them over up to
// SetBulkConnections extra Clis of the machine, dialled as the current one
// is (one dial at a time per machine). The cache keeps an extra Cli for a
// minute after its last transfer ended, then lets go of it. A save stops
// handing the extra ones out (their transfers finish on them), a removal and
// CloseAllClis close them as they close the rest. Terminals, runs and status
// readings use GetCli and so only ever the current Cli.
#include <cstddef>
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
/// tests, which may call it again: the cache starts empty and forgets the
/// Clis it knew (leases still held keep theirs).
void InitCliCache(std::string knownHosts, cache::Clock clock = cache::SystemNow);

/// The known-hosts file given to InitCliCache.
const std::string& KnownHostsFile();

/// A lease of the machine's Cli: the current one (which refreshes its idle
/// time) or, when there is none or it is broken, a new one made from
/// getMachine(machineId) and connected. One dial at a time per machine:
/// concurrent first requests wait for it and share its Cli (up to the
/// 5-second connect timeout), while requests for other machines go on. A dial
/// that began before a RenewCli or EndClis of the machine is not taken; the
/// request dials again with what the loader finds then. Throws
/// std::runtime_error "机器不存在" when the loader finds no machine and the
/// SshError of a failed connection; a failure is not cached.
std::shared_ptr<Cli> GetCli(std::uint64_t machineId, const MachineLoader& getMachine);

/// The machine was saved: the cache lets go of its Cli and the next GetCli
/// dials with the machine's current settings. Holders of the old Cli go on
/// with it; it is closed when the last of them lets go (at once when there
/// is none).
void RenewCli(std::uint64_t machineId);

/// The machine was removed: every Cli of it still held anywhere (the current
/// one and those earlier saves left to their holders) is closed now, and the
/// cache forgets the machine.
void EndClis(std::uint64_t machineId);

/// Closes every Cli still held anywhere, cached or leased, and waits for
/// their connections' threads (those the closer frees included): for the process's end, while the SSH
/// library's crypto is still there. The cache itself stays.
void CloseAllClis();

/// The machines' connections as the cache knows them: the current Clis
/// (those GetCli hands out), the extra ones it hands out for bulk transfers,
/// those saves left to their holders, and the dials under way.
struct CliCensus {
  std::size_t Current = 0;
  std::size_t Bulk = 0;
  std::size_t Retired = 0;
  std::size_t Dialing = 0;
};
CliCensus CountClis();

/// How many extra Clis per machine GetBulkSftp may dial (0: none; 4 unless
/// set).
void SetBulkConnections(std::size_t limit);

/// The SFTP client for one bulk transfer on the machine, holding a lease of
/// its Cli and counted as a transfer on it while held; shared is a lease of
/// the machine's current Cli (GetCli). It is the current Cli's client when
/// that carries no transfer, else an idle extra one, else a new extra one
/// while fewer than the limit exist, else the Cli with the fewest transfers.
/// An extra Cli that cannot be dialled (the machine refuses more
/// connections, any dial error) is logged and the transfer goes on one that
/// exists; no more are dialled for the machine for a minute. Throws what
/// starting the SFTP client throws. With a limit of 0 it is
/// LeasedSftp(shared).
std::shared_ptr<SftpCli> GetBulkSftp(std::uint64_t machineId, const std::shared_ptr<Cli>& shared,
                                     const MachineLoader& getMachine);

/// thing, made on the Cli of lease (a lease of the Cli or of its SFTP client),
/// together with the lease: the Cli stays open while thing is held, and
/// thing goes before the lease does.
template <class T, class Leased>
std::shared_ptr<T> WithLease(std::shared_ptr<Leased> lease, std::unique_ptr<T> thing) {
  struct Held {
    std::shared_ptr<Leased> Lease;
    std::unique_ptr<T> Thing;
  };
  auto held = std::make_shared<Held>(Held{std::move(lease), std::move(thing)});
  return std::shared_ptr<T>(held, held->Thing.get());
}

/// The SFTP client of the Cli of lease (Cli::GetSftpCli), holding the lease.
std::shared_ptr<SftpCli> LeasedSftp(const std::shared_ptr<Cli>& lease);

}  // namespace machine
