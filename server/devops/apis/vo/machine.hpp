/*
 * Plain data with no behaviour of its own, described to Boost.Describe so that generic code can
 * walk the members by name.
 */
#pragma once
// The list view of a machine: every column but the password.
#include "base/model/model.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vo {

struct MachineVO {
  std::optional<std::int64_t> Id;
  std::optional<std::string> Name;
  std::optional<std::string> Username;
  std::optional<std::string> Ip;
  std::optional<int> Port;
  model::Time CreateTime;
  std::optional<std::string> Creator;
  std::optional<std::int64_t> CreatorId;
  model::Time UpdateTime;
  std::optional<std::string> Modifier;
  std::optional<std::int64_t> ModifierId;
  std::optional<std::string> Tag;
};
// A member missing from this list stays invisible to code that works through the description, so a
// new field belongs here too.
BOOST_DESCRIBE_STRUCT(MachineVO, (),
                      (Id, Name, Username, Ip, Port, CreateTime, Creator, CreatorId, UpdateTime, Modifier, ModifierId,
                       Tag))

}  // namespace vo
