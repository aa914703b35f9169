#pragma once
// The body of a machine save.
#include "base/utils/json.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace form {

struct MachineForm {
  std::uint64_t Id = 0;  // 0 for a new machine
  std::string Name;
  std::string Ip;
  std::string Username;
  std::string Password;  // plain, as typed; empty on an update keeps the stored one
  int Port = 0;
  std::string PrivateKey;  // OpenSSH or PEM text as pasted; empty on an update keeps the stored one
  std::string Passphrase;  // of PrivateKey
  bool RemoveKey = false;  // an update drops the stored key
  std::string Tag;         // group; empty on an update keeps the stored one
};
BOOST_DESCRIBE_STRUCT(MachineForm, (),
                      (Id, Name, Ip, Username, Password, Port, PrivateKey, Passphrase, RemoveKey, Tag))

/// The body of accepting a machine's new host key.
struct HostKeyForm {
  std::string Fingerprint;  // "SHA256:...", as the operator saw it
};
BOOST_DESCRIBE_STRUCT(HostKeyForm, (), (Fingerprint))

}  // namespace form

template <>
struct utils::JsonHidden<form::MachineForm> {
  static bool Hidden(std::string_view name) { return name == "Password" || name == "PrivateKey" || name == "Passphrase"; }
};
