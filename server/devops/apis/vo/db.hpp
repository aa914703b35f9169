#pragma once
// The list view of a managed database: no user name, password or network.
#include "base/utils/json.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vo {

struct SelectDataDbVO {
  std::optional<std::int64_t> Id;
  std::optional<std::string> Name;
  std::optional<std::string> Host;
  std::optional<int> Port;
  std::optional<std::string> Type;
  std::optional<std::string> Database;
  std::optional<utils::TimePoint> CreateTime;
  std::optional<std::string> Creator;
  std::optional<std::int64_t> CreatorId;
};
BOOST_DESCRIBE_STRUCT(SelectDataDbVO, (), (Id, Name, Host, Port, Type, Database, CreateTime, Creator, CreatorId))

}  // namespace vo
