#pragma once
// Bodies of the account routes. Their keys are the field names (Id, RoleIds),
// matched ignoring case.
#include "base/utils/json.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <string>
#include <string_view>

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

/// A new account.
struct AccountForm {
  std::string Username;
  std::string Password;  // plain; stored as its digest
  int Status = 1;        // 1 enabled (also when the key is missing), 0 disabled
};
BOOST_DESCRIBE_STRUCT(AccountForm, (), (Username, Password, Status))

/// The new status of an account.
struct AccountStatusForm {
  int Status = -1;  // 1 enabled, 0 disabled; required
};
BOOST_DESCRIBE_STRUCT(AccountStatusForm, (), (Status))

/// A new password set by an administrator.
struct AccountPasswordForm {
  std::string Password;
};
BOOST_DESCRIBE_STRUCT(AccountPasswordForm, (), (Password))

/// The caller's own password change.
struct ChangePasswordForm {
  std::string OldPassword;
  std::string NewPassword;
};
BOOST_DESCRIBE_STRUCT(ChangePasswordForm, (), (OldPassword, NewPassword))

/// A one-time or recovery code, with the sign-in ticket when there is one.
struct TotpForm {
  std::string Ticket;
  std::string Code;
};
BOOST_DESCRIBE_STRUCT(TotpForm, (), (Ticket, Code))

}  // namespace form

template <>
struct utils::JsonKeys<form::LoginForm> : utils::FieldNameKeys {};
template <>
struct utils::JsonKeys<form::AccountRoleForm> : utils::FieldNameKeys {};
template <>
struct utils::JsonKeys<form::TotpForm> : utils::FieldNameKeys {};
template <>
struct utils::JsonKeys<form::AccountForm> : utils::FieldNameKeys {};
template <>
struct utils::JsonHidden<form::AccountForm> {
  static bool Hidden(std::string_view member) { return member == "Password"; }
};
