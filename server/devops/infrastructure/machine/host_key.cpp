/*
 * Reads or replaces the host key recorded for one machine, over a connection that is open but not
 * logged in. Both functions dial first and lock the known-hosts file after, so a slow machine does
 * not keep other users of the file waiting. Replacing has a fixed order: compare the presented
 * fingerprint with the confirmed one, drop the old entries, then record the key of that same
 * session.
 */
#include "server/devops/infrastructure/machine/host_key.hpp"

#include <libssh/libssh.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "server/devops/infrastructure/machine/dial.hpp"
#include "server/devops/infrastructure/machine/ssh_error.hpp"

namespace machine {

namespace {

// The file without the machine's entries, written whole under a temporary
// name and renamed over it, so that a reader never sees half a file.
void dropEntries(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (!detail::KnownHostsEntryFor(line, name)) kept += line + "\n";
  }
  in.close();
  const std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << kept;
    // Flushed before the check, so that a failed write, such as on a full disk, throws while the
    // original file is untouched.
    out.flush();
    if (!out) throw SshError(fmt::format("cannot write {}", tmp));
  }
  if (std::rename(tmp.c_str(), file.c_str()) != 0) throw SshError(fmt::format("cannot replace {}", file));
}

}  // namespace

HostKeyState InspectHostKey(const ConnInfo& machine, const std::string& knownHosts) {
  const auto session = detail::Open(machine, knownHosts);
  std::lock_guard lock(detail::KnownHostsLock());
  return HostKeyState{detail::RecordedFingerprint(machine, knownHosts), detail::PresentedFingerprint(session.get())};
}

void AcceptHostKey(const ConnInfo& machine, const std::string& knownHosts, const std::string& confirmed) {
  const auto session = detail::Open(machine, knownHosts);
  std::lock_guard lock(detail::KnownHostsLock());
  const std::string presented = detail::PresentedFingerprint(session.get());
  // An empty fingerprint is refused even when confirmed is empty too; equality alone would let it
  // pass.
  if (presented.empty() || presented != confirmed) {
    throw HostKeyChanged(fmt::format("machine {} presents the host key {}, not the confirmed {}", Describe(machine),
                                     presented, confirmed),
                         confirmed, presented);
  }
  // libssh appends its entry, so the old one has to go first.
  dropEntries(knownHosts, detail::KnownHostsName(machine));
  if (ssh_session_update_known_hosts(session.get()) != SSH_OK) {
    throw SshError(fmt::format("cannot record the host key of machine {} in {}: {}", Describe(machine), knownHosts,
                               ssh_get_error(session.get())));
  }
}

}  // namespace machine
