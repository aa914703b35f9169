#pragma once
// A configured file entry of a machine (table t_machine_file): a directory or
// a file at or below which the file routes work.
#include "base/model/model.hpp"
#include "base/model/naming.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <string>

namespace entity {

struct MachineFile : model::Model {
  std::string Name;             // display name
  std::uint64_t MachineId = 0;  // the machine the entry belongs to
  int Type = 0;                 // kind of entry, kept for the front end
  std::string Path;             // everything reachable through the entry lies at or below it
};
BOOST_DESCRIBE_STRUCT(MachineFile, (model::Model), (Name, MachineId, Type, Path))
MODEL_TABLE(MachineFile)

}  // namespace entity
