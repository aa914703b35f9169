/*
 * Turns a machine's connection settings into a signed-in libssh session. Dial runs the steps in a
 * fixed order: the private key is parsed, Open connects, the host key is compared with the
 * known-hosts file, and only then are credentials sent. Each step reports failure by throwing, and
 * the smart pointers free the session and the key on the way out. A session taken straight from
 * Open is connected, but its host key is unchecked and nobody is signed in. The known-hosts
 * helpers give a changed key's error both fingerprints, recorded and presented.
 */
#include "server/devops/infrastructure/machine/dial.hpp"

#include <libssh/libssh.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <mutex>

#include <fmt/format.h>

#include "server/devops/infrastructure/machine/ssh_error.hpp"

namespace machine::detail {

// A session that is still connected says goodbye to the peer first; one whose connect failed is
// only freed.
void SessionFree::operator()(ssh_session_struct* session) const {
  if (ssh_is_connected(session)) ssh_disconnect(session);
  ssh_free(session);
}

namespace {

constexpr long kConnectTimeoutSeconds = 5;

// value is untyped, so the caller must pass what libssh reads for that option: a C string for the
// host, a pointer to int for the port, a pointer to long for the timeout.
void setOption(ssh_session session, ssh_options_e option, const void* value) {
  if (ssh_options_set(session, option, value) != SSH_OK) {
    throw SshError(fmt::format("ssh option {}: {}", static_cast<int>(option), ssh_get_error(session)));
  }
}

// A peer that vanished without closing the connection (power loss, a cut
// network) is noticed within about a minute instead of never: a request
// waiting for its answer then fails and the connection counts as broken.
void keepAlive(socket_t fd) {
  const int on = 1;
  // The first probe goes out after 30 silent seconds and three go unanswered 10 seconds apart: 30
  // + 3 * 10 = 60 seconds until the kernel drops the connection.
  const int idle = 30;
  const int interval = 10;
  const int probes = 3;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  // And data sent to such a peer is given up on after a minute, not after
  // the system's quarter of an hour of retransmissions.
  const unsigned userTimeoutMs = 60'000;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

// The short cause of a failed ssh_connect, from the error text libssh gives.
std::string connectCause(const std::string& text) {
  if (text.find("resolve") != std::string::npos) return "name not resolved";
  if (text.find("refused") != std::string::npos) return "connection refused";
  // Without its first letter the word matches both "Timeout" and "timeout".
  if (text.find("imeout") != std::string::npos || text.find("timed out") != std::string::npos) return "timed out";
  return "connection failed";
}

// The SHA256 fingerprint ("SHA256:...") of key; empty when it cannot be made.
std::string fingerprintOf(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  // libssh allocates both the hash and the text made from it, and each has its own free function
  // below.
  if (!key || ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK) return {};
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  std::string out = text ? text : "";
  ssh_string_free_char(text);
  return out;
}

void checkHostKey(ssh_session session, const ConnInfo& info, const std::string& file) {
  // Held from the lookup to the update, so that two first dials to one machine cannot both find no
  // entry and both write one.
  std::lock_guard lock(KnownHostsLock());
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return;
    case SSH_KNOWN_HOSTS_CHANGED:
    // The file holds a key of another type for this host; that is refused just like a changed key.
    case SSH_KNOWN_HOSTS_OTHER:
      throw HostKeyChanged(fmt::format("host key of machine {} differs from the key recorded in {}; connection refused. "
                                       "If the machine was reinstalled, check its new key, then accept it on the "
                                       "machine's page or remove the old one with: ssh-keygen -R \"{}\" -f {}",
                                       Describe(info), file, KnownHostsName(info), file),
                           RecordedFingerprint(info, file), PresentedFingerprint(session));
    // First contact: the presented key is recorded and accepted, and later dials are compared with
    // it. NOT_FOUND means that the file itself does not exist yet.
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND: {
      std::error_code ec;
      auto dir = std::filesystem::path(file).parent_path();
      // The error code is not looked at, because a directory that could not be made shows up as a
      // failed update next.
      if (!dir.empty()) std::filesystem::create_directories(dir, ec);
      if (ssh_session_update_known_hosts(session) != SSH_OK) {
        throw SshError(fmt::format("cannot record the host key of machine {} in {}: {}", Describe(info),
                                   file, ssh_get_error(session)));
      }
      return;
    }
    case SSH_KNOWN_HOSTS_ERROR:
      break;
  }
  throw SshError(fmt::format("cannot check the host key of machine {} against {}: {}", Describe(info), file,
                             ssh_get_error(session)));
}

struct KeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// The machine's private key, read before any connection is made.
KeyPtr importKey(const ConnInfo& info) {
  // A null key tells logIn to skip the key sign-in.
  if (info.PrivateKey.empty()) return nullptr;
  ssh_key key = nullptr;
  const char* passphrase = info.Passphrase.empty() ? nullptr : info.Passphrase.c_str();
  if (ssh_pki_import_privkey_base64(info.PrivateKey.c_str(), passphrase, nullptr, nullptr, &key) != SSH_OK || !key) {
    throw DialFailed("key not usable", fmt::format("the private key of machine {} cannot be read: not an OpenSSH or "
                                                   "PEM private key, or a wrong passphrase",
                                                   Describe(info)));
  }
  return KeyPtr(key);
}

// Signs in with the key, then with the password: each that is set, in turn.
void logIn(ssh_session s, const ConnInfo& info, ssh_key key) {
  // Returns when the server merely denied the method or wants a further one, so that the password
  // still gets its turn after the key. Any other result, such as a lost connection, ends the login
  // here.
  auto refused = [&](int rc) {
    if (rc == SSH_AUTH_SUCCESS || rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return;
    throw DialFailed("connection failed",
                     fmt::format("login to machine {} failed: {}", Describe(info), ssh_get_error(s)));
  };
  if (key) {
    const int rc = ssh_userauth_publickey(s, nullptr, key);
    if (rc == SSH_AUTH_SUCCESS) return;
    refused(rc);
  }
  if (!info.Password.empty()) {
    const int rc = ssh_userauth_password(s, nullptr, info.Password.c_str());
    if (rc == SSH_AUTH_SUCCESS) return;
    refused(rc);
  }
  // Names what was tried: a key with an empty password gives "key", both give "key and password".
  // With neither set, no sign-in was attempted and the text says "password".
  const char* what = !key ? "password" : info.Password.empty() ? "key" : "key and password";
  throw DialFailed("authentication failed", fmt::format("login to machine {} as {} refused: wrong user name or {}",
                                                        Describe(info), info.Username, what));
}

}  // namespace

std::mutex& KnownHostsLock() {
  static std::mutex mu;
  return mu;
}

std::string KnownHostsName(const ConnInfo& info) {
  return info.Port == 22 ? info.Ip : fmt::format("[{}]:{}", info.Ip, info.Port);
}

bool KnownHostsEntryFor(const std::string& line, const std::string& name) {
  const auto end = line.find_first_of(" \t");
  std::istringstream names(line.substr(0, end));
  for (std::string n; std::getline(names, n, ',');) {
    if (n == name) return true;
  }
  return false;
}

// Gives the first matching entry whose key can be parsed, or an empty string. It must not take
// KnownHostsLock itself: checkHostKey calls it with that non-recursive mutex held.
std::string RecordedFingerprint(const ConnInfo& info, const std::string& file) {
  std::ifstream in(file);
  const std::string name = KnownHostsName(info);
  for (std::string line; std::getline(in, line);) {
    if (!KnownHostsEntryFor(line, name)) continue;
    std::istringstream fields(line);
    std::string hosts, type, base64;
    fields >> hosts >> type >> base64;
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_base64(base64.c_str(), ssh_key_type_from_name(type.c_str()), &key) != SSH_OK) continue;
    std::string out = fingerprintOf(key);
    ssh_key_free(key);
    return out;
  }
  return {};
}

std::string PresentedFingerprint(ssh_session_struct* session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK) return {};
  std::string out = fingerprintOf(key);
  ssh_key_free(key);
  return out;
}

SessionPtr Open(const ConnInfo& info, const std::string& knownHosts) {
  SessionPtr session(ssh_new());
  if (!session) throw SshError("cannot allocate an ssh session");
  ssh_session s = session.get();
  const int port = info.Port;
  const long timeout = kConnectTimeoutSeconds;
  const int no = 0;
  const int yes = 1;
  setOption(s, SSH_OPTIONS_HOST, info.Ip.c_str());
  setOption(s, SSH_OPTIONS_PORT, &port);
  setOption(s, SSH_OPTIONS_USER, info.Username.c_str());
  setOption(s, SSH_OPTIONS_TIMEOUT, &timeout);
  // Nothing from ~/.ssh/config or /etc/ssh: only our own known-hosts file.
  setOption(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  setOption(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  setOption(s, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str());
  // Keystrokes of a terminal go out at once.
  setOption(s, SSH_OPTIONS_NODELAY, &yes);

  if (ssh_connect(s) != SSH_OK) {
    // Copied because the text belongs to the session, which is freed as the exception leaves.
    const std::string text = ssh_get_error(s);
    throw DialFailed(connectCause(text), fmt::format("cannot connect to machine {}: {}", Describe(info), text));
  }
  keepAlive(ssh_get_fd(s));
  return session;
}

SessionPtr Dial(const ConnInfo& info, const std::string& knownHosts) {
  const KeyPtr key = importKey(info);
  SessionPtr session = Open(info, knownHosts);
  // Has to come before logIn, otherwise the password could go to a host that is not the recorded
  // one.
  checkHostKey(session.get(), info, knownHosts);
  logIn(session.get(), info, key.get());
  return session;
}

}  // namespace machine::detail
