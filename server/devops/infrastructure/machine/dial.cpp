#include "server/devops/infrastructure/machine/dial.hpp"

#include <libssh/libssh.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "server/devops/infrastructure/machine/ssh_error.hpp"

namespace machine::detail {

void SessionFree::operator()(ssh_session_struct* session) const {
  if (ssh_is_connected(session)) ssh_disconnect(session);
  ssh_free(session);
}

namespace {

constexpr long kConnectTimeoutSeconds = 5;

// Checking a host key and recording a new one is one step per process, so
// that concurrent first contacts never append to the file at the same time.
std::mutex knownHostsMu;

// How the file names the machine (what ssh-keygen -R expects).
std::string knownHostsName(const ConnInfo& info) {
  return info.Port == 22 ? info.Ip : fmt::format("[{}]:{}", info.Ip, info.Port);
}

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

void checkHostKey(ssh_session session, const ConnInfo& info, const std::string& file) {
  std::lock_guard lock(knownHostsMu);
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      throw HostKeyChanged(fmt::format(
          "host key of machine {} differs from the key recorded in {}; connection refused. "
          "If the machine was reinstalled, check its new key, then remove the old one with: "
          "ssh-keygen -R \"{}\" -f {}",
          Describe(info), file, knownHostsName(info), file));
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND: {
      std::error_code ec;
      auto dir = std::filesystem::path(file).parent_path();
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

}  // namespace

SessionPtr Dial(const ConnInfo& info, const std::string& knownHosts) {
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
    throw SshError(fmt::format("cannot connect to machine {}: {}", Describe(info), ssh_get_error(s)));
  }
  keepAlive(ssh_get_fd(s));
  checkHostKey(s, info, knownHosts);
  switch (ssh_userauth_password(s, nullptr, info.Password.c_str())) {
    case SSH_AUTH_SUCCESS:
      return session;
    case SSH_AUTH_DENIED:
    case SSH_AUTH_PARTIAL:
      throw SshError(fmt::format("login to machine {} as {} refused: wrong user name or password", Describe(info),
                                 info.Username));
    default:
      throw SshError(fmt::format("login to machine {} failed: {}", Describe(info), ssh_get_error(s)));
  }
}

}  // namespace machine::detail
