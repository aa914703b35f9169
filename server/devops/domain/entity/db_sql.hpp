#pragma once
// A saved SQL text of one operator for one managed database (table t_db_sql).
#include "base/model/model.hpp"
#include "base/model/naming.hpp"
#include "base/utils/json.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace entity {

/// The owner of a text is the creator id: one text per database, kind and creator.
struct DbSql : model::Model {
  std::uint64_t DbId = 0;  // the Db record the text belongs to
  int Type = 0;            // kind of text; the console reads back kind 1
  std::string Sql;
};
BOOST_DESCRIBE_STRUCT(DbSql, (model::Model), (DbId, Type, Sql))
MODEL_TABLE(DbSql)

}  // namespace entity

/// The database id is written as db_id.
template <>
struct utils::JsonKeys<entity::DbSql> {
  static std::string Key(std::string_view name) { return name == "DbId" ? "db_id" : JsonKey(name); }
};
