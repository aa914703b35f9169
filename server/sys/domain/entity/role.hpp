#pragma once
// Roles, and the grants that tie accounts to roles and roles to resources.
// Grant rows are only inserted and deleted; their create time and creator
// tell when and by whom the grant was made.
#include "base/model/model.hpp"
#include "base/model/naming.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <string>

namespace entity {

struct Role : model::Model {
  int Status = 0;  // 1 enabled; only enabled roles pass resources on
  std::string Name;
  std::string Remark;
};
BOOST_DESCRIBE_STRUCT(Role, (model::Model), (Status, Name, Remark))
MODEL_TABLE(Role)

struct AccountRole {
  std::uint64_t Id = 0;
  std::uint64_t AccountId = 0;
  std::uint64_t RoleId = 0;
  model::Time CreateTime;
  std::uint64_t CreatorId = 0;
  std::string Creator;
};
BOOST_DESCRIBE_STRUCT(AccountRole, (), (Id, AccountId, RoleId, CreateTime, CreatorId, Creator))
MODEL_TABLE(AccountRole)

struct RoleResource {
  std::uint64_t Id = 0;
  std::uint64_t RoleId = 0;
  std::uint64_t ResourceId = 0;
  model::Time CreateTime;
  std::uint64_t CreatorId = 0;
  std::string Creator;
};
BOOST_DESCRIBE_STRUCT(RoleResource, (), (Id, RoleId, ResourceId, CreateTime, CreatorId, Creator))
MODEL_TABLE(RoleResource)

}  // namespace entity
