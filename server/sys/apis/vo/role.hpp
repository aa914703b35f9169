#pragma once
// One role grant of an account, as the account's role list shows it.
#include "base/model/model.hpp"

#include <boost/describe.hpp>

#include <optional>
#include <string>

namespace vo {

struct AccountRoleVO {
  std::optional<std::string> Name;  // the role's name
  int Status = 0;                   // the role's status
  model::Time CreateTime;           // when the grant was made
  std::string Creator;              // who made it
};
BOOST_DESCRIBE_STRUCT(AccountRoleVO, (), (Name, Status, CreateTime, Creator))

}  // namespace vo
