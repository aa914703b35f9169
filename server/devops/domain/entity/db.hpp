#pragma once
// A managed database registered in the console's store (table t_db).
#include "base/model/model.hpp"
#include "base/model/naming.hpp"
#include "base/utils/json.hpp"

#include <boost/describe.hpp>

#include <string>
#include <string_view>

namespace entity {

struct Db : model::Model {
  std::string Name;      // display name
  std::string Type;      // driver name; only "mysql" can be opened
  std::string Host;      // host name or address of the server
  int Port = 0;          // port of the server
  std::string Network;   // "tcp" (or empty), "tcp4", "tcp6"; "unix" takes Host as the socket path
  std::string Username;  // login name
  std::string Password;  // login password; never written to JSON
  std::string Database;  // schema to connect to
};
BOOST_DESCRIBE_STRUCT(Db, (model::Model), (Name, Type, Host, Port, Network, Username, Password, Database))
MODEL_TABLE(Db)

}  // namespace entity

template <>
struct utils::JsonHidden<entity::Db> {
  static bool Hidden(std::string_view name) { return name == "Password"; }
};
