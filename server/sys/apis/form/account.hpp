#pragma once
// Bodies of the account routes. Their keys are the field names (Id, RoleIds),
// matched ignoring case.
#include "base/utils/json.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <string>

namespace form {

struct LoginForm {
  std::string Username;
  std::string Password;
};
BOOST_DESCRIBE_STRUCT(LoginForm, (), (Username, Password))

/// The complete new set of an account's roles.
struct AccountRoleForm {
  std::int64_t Id = 0;  // the account
  std::string RoleIds;  // decimal ids separated by ","
};
BOOST_DESCRIBE_STRUCT(AccountRoleForm, (), (Id, RoleIds))

}  // namespace form

template <>
struct utils::JsonKeys<form::LoginForm> : utils::FieldNameKeys {};
template <>
struct utils::JsonKeys<form::AccountRoleForm> : utils::FieldNameKeys {};
