#pragma once
// The body of a script save; keys match the member names without regard to
// letter case, and the form is written (to the operation log) under them.
#include "base/utils/json.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <string>

namespace form {

struct MachineScriptForm {
  std::uint64_t Id = 0;  // 0 for a new script
  std::string Name;
  std::uint64_t MachineId = 0;
  int Type = 0;
  std::string Description;
  std::string Script;
};
BOOST_DESCRIBE_STRUCT(MachineScriptForm, (), (Id, Name, MachineId, Type, Description, Script))

}  // namespace form

template <>
struct utils::JsonKeys<form::MachineScriptForm> : utils::FieldNameKeys {};
