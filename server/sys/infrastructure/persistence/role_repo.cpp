/*
 * Handles roles together with two grant tables, account to role and role to resource. Plain role
 * operations pass straight to the model helpers; the joined lists and id lookups use the SQL
 * below. Single grants are deleted through deleteGrant, which insists on both ids, while
 * DeleteRoleResources clears a role with one. Saving, listing and deleting are independent calls,
 * so a caller that replaces a set of grants combines them itself.
 */
#include "server/sys/infrastructure/persistence/role_repo.hpp"

#include <string_view>

namespace persistence {

std::shared_ptr<repository::Role> RoleDao;

namespace {

// A role's grants with the resources they name.
constexpr std::string_view kRoleResourcesSql =
    "select rr.creator AS creator, rr.create_time AS CreateTime, rr.resource_id AS id, r.pid AS pid, r.name AS name, "
    "r.type AS type, r.status AS status FROM t_role_resource rr JOIN t_resource r ON rr.resource_id = r.id WHERE "
    "rr.role_id = ? ORDER BY r.pid ASC, r.weight ASC";

// An account's grants with the roles they name, newest first.
constexpr std::string_view kAccountRolesSql =
    "SELECT r.status, r.name, ar.create_time AS CreateTime, ar.creator AS creator FROM t_role r JOIN t_account_role "
    "ar ON r.id = ar.role_id AND ar.account_id = ? ORDER BY ar.create_time DESC";

// These two compare the id directly in SQL, so an id of 0 is looked up like any other and does not
// drop out of the condition.
constexpr std::string_view kRoleResourceIdsSql = "SELECT resource_id FROM t_role_resource WHERE role_id = ?";
constexpr std::string_view kAccountRoleIdsSql = "SELECT role_id FROM t_account_role WHERE account_id = ?";

/// One member of each row of an id query.
template <class Grant>
std::vector<std::uint64_t> idsOf(std::string_view sql, std::uint64_t key, std::uint64_t Grant::*member) {
  // Rows are read as whole Grant records although the query selects one column. The member passed
  // in has to be the one that column fills, such as ResourceId for resource_id.
  std::vector<Grant> rows;
  model::GetListBySql2Model(sql, rows, key);
  std::vector<std::uint64_t> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.*member);
  return ids;
}

/// Deletes the grant rows whose two ids equal key and id. A condition record
/// skips a member of 0, which would widen the delete, so 0 is refused instead.
template <class Grant>
void deleteGrant(std::uint64_t Grant::*keyMember, std::uint64_t key, std::uint64_t Grant::*idMember, std::uint64_t id) {
  // With role 7 and resource 0, the condition would shrink to role 7 alone and remove all of that
  // role's grants.
  if (key == 0 || id == 0) throw model::DbError("delete of a grant with an id of 0 is refused");
  Grant condition;
  condition.*keyMember = key;
  condition.*idMember = id;
  model::DeleteByCondition(condition);
}

class roleRepo final : public repository::Role {
 public:
  model::PageJson GetPageList(const entity::Role& condition, const model::PageParam& pageParam,
                                const model::OrderBy& orderBy, const model::Match& match) override {
    // Both type arguments are the entity, so a page shows the roles as stored, without a separate
    // view type.
    return model::WritePage<entity::Role, entity::Role>(pageParam, condition, orderBy, match);
  }

  std::optional<entity::Role> GetById(std::uint64_t id, const model::Columns& cols) override {
    return model::FindById<entity::Role>(id, cols);
  }

  void Insert(entity::Role& role) override { model::Insert(role); }

  void UpdateById(const entity::Role& role) override { model::UpdateById(role); }

  void Delete(std::uint64_t id) override { model::DeleteById(entity::Role{}, id); }

  void DeleteRoleResources(std::uint64_t roleId) override {
    // Setting the role alone is intended here: the condition matches whatever resources it was
    // granted.
    entity::RoleResource condition;
    condition.RoleId = roleId;
    model::DeleteByCondition(condition);  // an id of 0 is refused
  }

  // An unknown role is not an error; it gives an empty list, the same as a role without grants.
  std::vector<std::uint64_t> GetRoleResourceIds(std::uint64_t roleId) override {
    return idsOf(kRoleResourceIdsSql, roleId, &entity::RoleResource::ResourceId);
  }

  // The inner join leaves out a grant whose resource row no longer exists, whereas
  // GetRoleResourceIds still returns its id.
  void GetRoleResources(std::uint64_t roleId, vo::ResourceManageVOList& toEntity) override {
    model::GetListBySql2Model(kRoleResourcesSql, toEntity, roleId);
  }

  // Inserts without looking for an existing grant; a caller that wants to add just the missing
  // ones can compare with GetRoleResourceIds first.
  void SaveRoleResource(entity::RoleResource& rr) override { model::Insert(rr); }

  void DeleteRoleResource(std::uint64_t roleId, std::uint64_t resourceId) override {
    deleteGrant(&entity::RoleResource::RoleId, roleId, &entity::RoleResource::ResourceId, resourceId);
  }

  std::vector<std::uint64_t> GetAccountRoleIds(std::uint64_t accountId) override {
    return idsOf(kAccountRoleIdsSql, accountId, &entity::AccountRole::RoleId);
  }

  void SaveAccountRole(entity::AccountRole& ar) override { model::Insert(ar); }

  void DeleteAccountRole(std::uint64_t accountId, std::uint64_t roleId) override {
    // All the ids share one integer type, so the compiler would not notice a swap. Each member
    // pointer must stand directly before its own value.
    deleteGrant(&entity::AccountRole::AccountId, accountId, &entity::AccountRole::RoleId, roleId);
  }

  // The role's status is returned and not filtered on, so disabled roles appear here although they
  // grant no resources.
  void GetAccountRoles(std::uint64_t accountId, std::vector<vo::AccountRoleVO>& toEntity) override {
    model::GetListBySql2Model(kAccountRolesSql, toEntity, accountId);
  }
};

}  // namespace

std::shared_ptr<repository::Role> NewRoleRepo() { return std::make_shared<roleRepo>(); }

}  // namespace persistence
