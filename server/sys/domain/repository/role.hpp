#pragma once
// Reading and writing roles and the grants of roles to accounts and of
// resources to roles. Id lookups compare their column exactly, also for 0.
#include "base/model/operations.hpp"
#include "base/model/result.hpp"
#include "server/sys/apis/vo/resource.hpp"
#include "server/sys/apis/vo/role.hpp"
#include "server/sys/domain/entity/role.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace repository {

class Role {
 public:
  virtual ~Role() = default;

  virtual model::PageJson GetPageList(const entity::Role& condition, const model::PageParam& pageParam,
                                        const model::OrderBy& orderBy, const model::Match& match) = 0;
  /// The role with the id (only the columns cols, all when empty), or nothing.
  virtual std::optional<entity::Role> GetById(std::uint64_t id, const model::Columns& cols) = 0;
  // Writes throw model::DbError.
  virtual void Insert(entity::Role& role) = 0;
  virtual void UpdateById(const entity::Role& role) = 0;
  virtual void Delete(std::uint64_t id) = 0;
  /// Deletes every grant of a resource to the role.
  virtual void DeleteRoleResources(std::uint64_t roleId) = 0;

  /// The resource ids granted to the role, in the database's order.
  virtual std::vector<std::uint64_t> GetRoleResourceIds(std::uint64_t roleId) = 0;
  /// The granted resources with the creator and time of each grant, by
  /// parent id and weight.
  virtual void GetRoleResources(std::uint64_t roleId, vo::ResourceManageVOList& toEntity) = 0;
  virtual void SaveRoleResource(entity::RoleResource& rr) = 0;
  /// Deletes the grants of the resource to the role; ids of 0 are refused.
  virtual void DeleteRoleResource(std::uint64_t roleId, std::uint64_t resourceId) = 0;

  /// The role ids granted to the account, in the database's order.
  virtual std::vector<std::uint64_t> GetAccountRoleIds(std::uint64_t accountId) = 0;
  virtual void SaveAccountRole(entity::AccountRole& ar) = 0;
  /// Deletes the grants of the role to the account; ids of 0 are refused.
  virtual void DeleteAccountRole(std::uint64_t accountId, std::uint64_t roleId) = 0;
  /// The account's grants with the role's name and status, newest first.
  virtual void GetAccountRoles(std::uint64_t accountId, std::vector<vo::AccountRoleVO>& toEntity) = 0;
};

}  // namespace repository
