#pragma once
// A named statement an operator keeps for one managed database (table
// t_db_saved_query); names are unique per database and creator.
#include "base/model/model.hpp"
#include "base/model/naming.hpp"
#include "base/utils/json.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <string>

namespace entity {

struct DbSavedQuery : model::Model {
  std::uint64_t DbId = 0;
  std::string Name;
  std::string Sql;
};
BOOST_DESCRIBE_STRUCT(DbSavedQuery, (model::Model), (DbId, Name, Sql))
MODEL_TABLE(DbSavedQuery)

}  // namespace entity
