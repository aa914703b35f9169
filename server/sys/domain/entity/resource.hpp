#pragma once
// A resource: a menu of the console's navigation or a permission code that
// routes demand. Resources form a tree through Pid.
#include "base/model/model.hpp"
#include "base/model/naming.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <string>

namespace entity {

/// Type of a menu; any other value is a permission.
inline constexpr std::int8_t kResourceTypeMenu = 1;
/// Status of an enabled resource; any other value disables it.
inline constexpr std::int8_t kResourceStatusEnable = 1;

struct Resource : model::Model {
  std::int64_t Pid = 0;  // parent resource; 0 at the top
  std::int8_t Type = 0;
  std::int8_t Status = 0;
  std::string Code;  // unique, never holds ","
  std::string Name;
  std::int64_t Weight = 0;  // order among siblings, ascending
  std::string Meta;         // the front end's settings as JSON text, kept unread
};
BOOST_DESCRIBE_STRUCT(Resource, (model::Model), (Pid, Type, Status, Code, Name, Weight, Meta))
MODEL_TABLE(Resource)

}  // namespace entity
