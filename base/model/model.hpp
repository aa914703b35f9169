#pragma once
// The base record every stored entity embeds, and the signed-in account.
#include <boost/describe.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace model {

using Time = std::optional<std::chrono::system_clock::time_point>;

/// The account taken from the access token.
struct LoginAccount {
  std::uint64_t Id = 0;
  std::string Username;
};
BOOST_DESCRIBE_STRUCT(LoginAccount, (), (Id, Username))

/// Audit members shared by every table: id, creation and last save.
struct Model {
  std::uint64_t Id = 0;
  Time CreateTime;
  std::uint64_t CreatorId = 0;
  std::string Creator;
  Time UpdateTime;
  std::uint64_t ModifierId = 0;
  std::string Modifier;

  /// Stamps the times and, with an account, the creator and modifier.
  void SetBaseInfo(const LoginAccount* account);
};
BOOST_DESCRIBE_STRUCT(Model, (), (Id, CreateTime, CreatorId, Creator, UpdateTime, ModifierId, Modifier))

}  // namespace model
