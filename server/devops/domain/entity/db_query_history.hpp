#pragma once
// One statement an operator ran in the browser console (table
// t_db_query_history); the creator is the operator.
#include "base/model/model.hpp"
#include "base/model/naming.hpp"
#include "base/utils/json.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <string>

namespace entity {

struct DbQueryHistory : model::Model {
  std::uint64_t DbId = 0;
  std::string Sql;
  std::int64_t RowCount = 0;   // rows answered
  std::int64_t ElapsedMs = 0;  // time the statement took
};
BOOST_DESCRIBE_STRUCT(DbQueryHistory, (model::Model), (DbId, Sql, RowCount, ElapsedMs))
MODEL_TABLE(DbQueryHistory)

}  // namespace entity
