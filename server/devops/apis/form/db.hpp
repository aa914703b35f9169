#pragma once
// The bodies of saving an operator's SQL text and of registering a database.
#include "base/utils/json.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace form {

/// Keys are the member names themselves (Sql, Type); a body matches them
/// without regard to letter case.
struct DbSqlSaveForm {
  std::string Sql;
  int Type = 0;
};
BOOST_DESCRIBE_STRUCT(DbSqlSaveForm, (), (Sql, Type))

/// A managed database to register (Id 0) or change; empty members of a
/// change keep their stored values, the password included.
struct DbForm {
  std::uint64_t Id = 0;
  std::string Name;
  std::string Type;      // "mysql" when empty
  std::string Host;
  int Port = 0;
  std::string Network;   // "tcp" when empty
  std::string Username;
  std::string Password;  // plain, as typed
  std::string Database;
};
BOOST_DESCRIBE_STRUCT(DbForm, (), (Id, Name, Type, Host, Port, Network, Username, Password, Database))

/// A statement of the browser console: sql, maxRows (0: the server's row
/// limit) and the query id the client may stop it by (queryId, optional).
struct DbQueryForm {
  std::string Sql;
  std::int64_t MaxRows = 0;
  std::string QueryId;
};
BOOST_DESCRIBE_STRUCT(DbQueryForm, (), (Sql, MaxRows, QueryId))

/// A named statement to keep: name, sql.
struct DbSavedQueryForm {
  std::string Name;
  std::string Sql;
};
BOOST_DESCRIBE_STRUCT(DbSavedQueryForm, (), (Name, Sql))

}  // namespace form

template <>
struct utils::JsonKeys<form::DbSqlSaveForm> : utils::FieldNameKeys {};
template <>
struct utils::JsonKeys<form::DbForm> : utils::FieldNameKeys {};

template <>
struct utils::JsonHidden<form::DbForm> {
  static bool Hidden(std::string_view name) { return name == "Password"; }
};
