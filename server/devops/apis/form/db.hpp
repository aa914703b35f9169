#pragma once
// The body of saving an operator's SQL text.
#include "base/utils/json.hpp"

#include <boost/describe.hpp>

#include <string>

namespace form {

/// Keys are the member names themselves (Sql, Type); a body matches them
/// without regard to letter case.
struct DbSqlSaveForm {
  std::string Sql;
  int Type = 0;
};
BOOST_DESCRIBE_STRUCT(DbSqlSaveForm, (), (Sql, Type))

}  // namespace form

template <>
struct utils::JsonKeys<form::DbSqlSaveForm> : utils::FieldNameKeys {};
