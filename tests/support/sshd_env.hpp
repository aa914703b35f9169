#pragma once
// Private OpenSSH servers for the tests (scripts/sshd.sh).
#include <cstdint>
#include <string>

#include "server/devops/infrastructure/machine/conn_info.hpp"

namespace testsupport {

/// Where a private sshd listens and how to log in to it.
struct SshdEnv {
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Password;
  std::string Dir;  // the server's directory; the test account's home is Dir/home

  machine::ConnInfo Conn(std::uint64_t id = 1, std::string name = "test-machine") const;
  std::string Home() const { return Dir + "/home"; }
};

/// The server named by KORVANE_TEST_SSH_HOST/PORT/USER/PASSWORD/DIR, as
/// printed by `scripts/sshd.sh env DIR`. Throws std::runtime_error naming the
/// missing variable.
SshdEnv SshdFromEnv();

/// A server of the test's own in a fresh directory under /tmp, started by
/// scripts/sshd.sh (which needs root); stopped and its account removed again
/// when the object goes, also when the test fails. For tests that restart the
/// server, change its key or count its connections.
class PrivateSshd {
 public:
  PrivateSshd();
  ~PrivateSshd();
  PrivateSshd(const PrivateSshd&) = delete;
  PrivateSshd& operator=(const PrivateSshd&) = delete;

  const SshdEnv& Env() const { return env_; }
  /// Stops the server and every connection it had, then starts it again with
  /// the same port and host key.
  void Restart();
  /// Gives the server a new host key and restarts it.
  void Rekey();
  /// Makes a key pair of the type ("ed25519", "rsa", "ecdsa") in the
  /// server's directory, protected by passphrase when given (PEM format with
  /// pem, else OpenSSH's), lets the server accept it, and returns the
  /// private key's text.
  std::string AuthorizeNewKey(const std::string& type, const std::string& passphrase = "", bool pem = false);
  /// Refuses password sign-in from now on (restarts the server).
  void KeysOnly();
  /// The server's PID (to freeze it with SIGSTOP, for example).
  int Pid() const;
  /// Established TCP connections on the server's side of its port.
  int CountConnections() const;
  /// A fresh known-hosts file path in the server's directory.
  std::string NewKnownHostsFile();

 private:
  static void script(const std::string& command, const std::string& dir);
  static void purge(const std::string& dir);
  SshdEnv env_;
  int knownHostsFiles_ = 0;
  int clientKeys_ = 0;
};

/// Runs a command line with /bin/sh and returns its standard output; throws
/// std::runtime_error when it exits with a non-zero status.
std::string ShellOutput(const std::string& command);

/// How many open files of the processes on this host (those of the test
/// server's account among them) are path.
int OpenCount(const std::string& path);

}  // namespace testsupport
