#pragma once
// An operator's account, created by the console or provisioned from outside; the password
// column holds the MD5 digest of the password and is never written to JSON.
#include "base/model/model.hpp"
#include "base/model/naming.hpp"
#include "base/utils/json.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace entity {

struct Account : model::Model {
  std::string Username;
  std::string Password;  // lower-case hexadecimal MD5 digest
  std::int8_t Status = 0;

  bool IsEnable() const { return Status == 1; }
};
BOOST_DESCRIBE_STRUCT(Account, (model::Model), (Username, Password, Status))
MODEL_TABLE(Account)

}  // namespace entity

template <>
struct utils::JsonHidden<entity::Account> {
  static bool Hidden(std::string_view member) { return member == "Password"; }
};
