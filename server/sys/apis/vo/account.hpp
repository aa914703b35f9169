#pragma once
// An account as the account list shows it: no password.
#include "base/model/model.hpp"

#include <boost/describe.hpp>

#include <optional>
#include <string>

namespace vo {

struct AccountManageVO : model::Model {
  std::optional<std::string> Username;  // null for SQL NULL
  int Status = 0;
};
BOOST_DESCRIBE_STRUCT(AccountManageVO, (model::Model), (Username, Status))

}  // namespace vo
