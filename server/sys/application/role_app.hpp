#pragma once
// Roles and every grant operation, of resources to roles and of roles to
// accounts. Failed writes answer business errors.
#include "base/model/operations.hpp"
#include "base/model/result.hpp"
#include "server/sys/apis/vo/resource.hpp"
#include "server/sys/apis/vo/role.hpp"
#include "server/sys/domain/entity/role.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace repository { class Role; }

namespace application {

class IRole {
 public:
  virtual ~IRole() = default;

  virtual model::PageJson GetPageList(const entity::Role& condition, const model::PageParam& pageParam,
                                        const model::OrderBy& orderBy, const model::Match& match) = 0;
  /// Inserts (id 0) or updates the role; an update writes only its non-empty
  /// fields.
  virtual void SaveRole(entity::Role& role) = 0;
  /// Deletes the role and its resource grants; its account grants stay.
  virtual void DeleteRole(std::uint64_t id) = 0;

  virtual std::vector<std::uint64_t> GetRoleResourceIds(std::uint64_t roleId) = 0;
  virtual void GetRoleResources(std::uint64_t roleId, vo::ResourceManageVOList& toEntity) = 0;
  virtual void SaveRoleResource(entity::RoleResource& rr) = 0;
  virtual void DeleteRoleResource(std::uint64_t roleId, std::uint64_t resourceId) = 0;

  virtual std::vector<std::uint64_t> GetAccountRoleIds(std::uint64_t accountId) = 0;
  virtual void SaveAccountRole(entity::AccountRole& ar) = 0;
  virtual void DeleteAccountRole(std::uint64_t accountId, std::uint64_t roleId) = 0;
  virtual void GetAccountRoles(std::uint64_t accountId, std::vector<vo::AccountRoleVO>& toEntity) = 0;
};

std::shared_ptr<IRole> NewRoleApp(std::shared_ptr<repository::Role> roleRepo);

/// The process-wide role service, created at start-up.
extern std::shared_ptr<IRole> Role;

}  // namespace application
