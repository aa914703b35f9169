#pragma once
// The list view of a machine file entry, and one entry of a directory listing.
#include "base/model/model.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vo {

struct MachineFileVO {
  std::optional<std::int64_t> Id;
  std::optional<std::string> Name;
  std::optional<std::string> Path;
  std::optional<int> Type;
  std::optional<std::uint64_t> MachineId;
};
BOOST_DESCRIBE_STRUCT(MachineFileVO, (), (Id, Name, Path, Type, MachineId))

struct MachineFileInfo {
  std::string Name;
  std::string Path;
  std::int64_t Size = 0;  // bytes, as the SFTP server reports them
  std::string Type;       // "d" for a directory, "-" for anything else (symbolic links too)
  std::string Mode;       // as ls -l shows it: "-rw-r--r--", "lrwxrwxrwx"
  model::Time Mtime;      // modification time
  std::string Owner;      // user name where the server tells it, else the uid
  std::string Group;      // group name where the server tells it, else the gid
  std::optional<std::string> Link;      // a symbolic link's target; null for other entries
  std::optional<std::string> LinkType;  // what a link leads to ("d" or "-"); null when dangling or no link
};
BOOST_DESCRIBE_STRUCT(MachineFileInfo, (), (Name, Path, Size, Type, Mode, Mtime, Owner, Group, Link, LinkType))

}  // namespace vo
