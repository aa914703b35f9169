#pragma once
// The connection settings of one machine, as the SSH layer needs them.
#include <cstdint>
#include <string>

namespace machine {

struct ConnInfo {
  std::uint64_t Id = 0;
  std::string Name;
  std::string Ip;  // IPv4 address or host name
  int Port = 22;
  std::string Username;
  std::string Password;    // empty: no password sign-in
  std::string PrivateKey;  // OpenSSH or PEM text; empty: no key sign-in
  std::string Passphrase;  // of PrivateKey, when it is protected
};

/// "NAME (ip:port)", for error texts and logs.
std::string Describe(const ConnInfo& info);

}  // namespace machine
