/*
 * A plain record of optional members, where an unset one stays distinct from zero or an empty
 * text; Boost.Describe makes them reachable by name.
 */
#pragma once
// The list view of a stored script.
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vo {

struct MachineScriptVO {
  std::optional<std::int64_t> Id;
  std::optional<std::string> Name;
  std::optional<std::string> Script;
  std::optional<int> Type;
  std::optional<std::string> Description;
  std::optional<std::uint64_t> MachineId;
};
BOOST_DESCRIBE_STRUCT(MachineScriptVO, (), (Id, Name, Script, Type, Description, MachineId))

}  // namespace vo
