#pragma once
// The body of a run on many machines; keys match the member names without
// regard to letter case.
#include "base/utils/json.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace form {

struct ScriptRunForm {
  std::uint64_t ScriptId = 0;
  std::vector<std::uint64_t> MachineIds;
  std::map<std::string, std::string> Params;  // the run parameters
  int Parallel = 0;  // targets at a time (0: 10)
  int Timeout = 0;   // seconds each target may run (0: the setting)
};
BOOST_DESCRIBE_STRUCT(ScriptRunForm, (), (ScriptId, MachineIds, Params, Parallel, Timeout))

}  // namespace form

template <>
struct utils::JsonKeys<form::ScriptRunForm> : utils::FieldNameKeys {};
