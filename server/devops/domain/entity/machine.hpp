#pragma once
// A registered remote machine (table t_machine).
#include "base/model/model.hpp"
#include "base/model/naming.hpp"
#include "base/utils/json.hpp"

#include <boost/describe.hpp>

#include <string>
#include <string_view>

namespace entity {

struct Machine : model::Model {
  std::string Name;      // display name
  std::string Ip;        // IPv4 address or host name
  std::string Username;  // SSH user name
  std::string Password;  // SSH password as stored: sealed ("enc:v1:..."), or plain in rows of earlier versions
  int Port = 0;          // SSH port
  std::string PrivateKey;  // SSH private key, sealed like the password; empty: none
  std::string Passphrase;  // of the private key, sealed; empty: none
  std::string Tag;         // group the machine is listed under; empty: none
};
BOOST_DESCRIBE_STRUCT(Machine, (model::Model), (Name, Ip, Username, Password, Port, PrivateKey, Passphrase, Tag))
MODEL_TABLE(Machine)

}  // namespace entity

template <>
struct utils::JsonHidden<entity::Machine> {
  static bool Hidden(std::string_view name) { return name == "Password" || name == "PrivateKey" || name == "Passphrase"; }
};
