#pragma once
// Looking at a machine's host key and accepting a new one, for an operator
// who has checked it after the machine was reinstalled.
#include <string>

#include "server/devops/infrastructure/machine/conn_info.hpp"

namespace machine {

/// SHA256 fingerprints ("SHA256:..."): the key the known-hosts file records
/// for the machine (empty when none) and the key the machine presents now.
struct HostKeyState {
  std::string Recorded;
  std::string Presented;
};

/// Connects to the machine (no login, nothing recorded) and reads both
/// fingerprints. Throws DialFailed when the machine cannot be reached.
HostKeyState InspectHostKey(const ConnInfo& machine, const std::string& knownHosts);

/// Replaces the key recorded for the machine with the one it presents now,
/// provided that one's fingerprint is confirmed (the one the operator saw).
/// Throws HostKeyChanged when the machine presents another key meanwhile,
/// DialFailed when it cannot be reached, SshError when the file cannot be
/// written. The other machines' entries stay as they are.
void AcceptHostKey(const ConnInfo& machine, const std::string& knownHosts, const std::string& confirmed);

}  // namespace machine
