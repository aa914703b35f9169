#pragma once
// Bodies of the role routes. Keys match the field names ignoring case.
#include <boost/describe.hpp>

#include <cstdint>
#include <string>

namespace form {

struct RoleForm {
  std::int64_t Id = 0;  // 0: a new role
  int Status = 0;
  std::string Name;
  std::string Remark;
};
BOOST_DESCRIBE_STRUCT(RoleForm, (), (Id, Status, Name, Remark))

/// The complete new set of a role's resources.
struct RoleResourceForm {
  std::int64_t Id = 0;      // the role
  std::string ResourceIds;  // decimal ids separated by ","
};
BOOST_DESCRIBE_STRUCT(RoleResourceForm, (), (Id, ResourceIds))

}  // namespace form
