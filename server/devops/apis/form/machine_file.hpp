#pragma once
// The bodies of a file entry save and of a file write; keys match the member
// names without regard to letter case.
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace form {

struct MachineFileForm {
  std::uint64_t Id = 0;  // 0 for a new entry
  std::string Name;
  std::uint64_t MachineId = 0;
  int Type = 0;
  std::string Path;
};
BOOST_DESCRIBE_STRUCT(MachineFileForm, (), (Id, Name, MachineId, Type, Path))

struct MachineFileUpdateForm {
  std::string Content;
  std::uint64_t Id = 0;  // not used: the entry comes from the route
  std::string Path;
  // The content the editor opened: when given, the file is written only if
  // it still holds exactly that (no one changed it meanwhile).
  std::optional<std::string> Original;
};
BOOST_DESCRIBE_STRUCT(MachineFileUpdateForm, (), (Content, Id, Path, Original))

/// The body of the routes that manage files: the path they work on, the
/// new path of a rename, the octal mode of a mode change.
struct MachineFileOpForm {
  std::string Path;
  std::string To;
  std::string Mode;
};
BOOST_DESCRIBE_STRUCT(MachineFileOpForm, (), (Path, To, Mode))

}  // namespace form
