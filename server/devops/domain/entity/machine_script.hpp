#pragma once
// A stored shell script of one machine, or of all machines (table
// t_machine_script).
#include "base/model/model.hpp"
#include "base/model/naming.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <string>

namespace entity {

/// The machine id of scripts that every machine may run; no machine record
/// carries it.
inline constexpr std::uint64_t kCommonScriptMachineId = 9999999;

struct MachineScript : model::Model {
  std::string Name;
  std::uint64_t MachineId = 0;  // the owning machine, or kCommonScriptMachineId
  int Type = 0;                 // set by the front end; stored and returned only
  std::string Description;
  std::string Script;           // the script text, a template (utils::TemplateParse)
};
BOOST_DESCRIBE_STRUCT(MachineScript, (model::Model), (Name, MachineId, Type, Description, Script))
MODEL_TABLE(MachineScript)

}  // namespace entity
