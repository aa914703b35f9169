#pragma once
// Opening one SSH connection: dial, host key check, password login.
#include <memory>
#include <mutex>
#include <string>

#include "server/devops/infrastructure/machine/conn_info.hpp"

struct ssh_session_struct;

namespace machine::detail {

struct SessionFree {
  void operator()(ssh_session_struct* session) const;
};
/// An ssh_session; the deleter disconnects and frees it.
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;

/// Dials the machine over TCP with a 5-second timeout, checks its host key
/// against the known-hosts file knownHosts and logs in: with the private key
/// when the machine has one, then with the password when it has one. Runs on
/// the caller's thread; the session is left in blocking mode. Throws
/// HostKeyChanged when the machine's key differs from the recorded one,
/// DialFailed (with its cause) when the connection or the login fails,
/// SshError for every other failure.
///
/// Host keys are trusted on first use: a machine not yet in the file has its
/// key appended there. A machine that was reinstalled (new host key) is then
/// refused until an operator removes the old entry, for port 22 with
///   ssh-keygen -R IP -f FILE
/// and for any other port with
///   ssh-keygen -R "[IP]:PORT" -f FILE
/// after checking that the new key is genuine (or accept it through the
/// console, host_key.hpp).
SessionPtr Dial(const ConnInfo& info, const std::string& knownHosts);

/// The first step of Dial alone: connected and the key exchange done, the
/// host key neither checked nor recorded, nobody logged in.
SessionPtr Open(const ConnInfo& info, const std::string& knownHosts);

/// The SHA256 fingerprint ("SHA256:...") of the host key the connected
/// session was shown; empty when there is none.
std::string PresentedFingerprint(ssh_session_struct* session);
/// The fingerprint of the (first) key the known-hosts file records for the
/// machine; empty when it records none.
std::string RecordedFingerprint(const ConnInfo& info, const std::string& file);
/// Whether a known-hosts line is an entry for name (its first field lists
/// the names it is for, separated by commas).
bool KnownHostsEntryFor(const std::string& line, const std::string& name);

/// Held while the known-hosts file is checked or changed: one step per
/// process, so that concurrent first contacts never write it at once.
std::mutex& KnownHostsLock();
/// How the known-hosts file names the machine ("IP", or "[IP]:PORT" for a
/// port other than 22; what ssh-keygen -R expects).
std::string KnownHostsName(const ConnInfo& info);

}  // namespace machine::detail
