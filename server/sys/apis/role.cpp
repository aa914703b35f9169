/*
 * Serves the role routes by passing path, query and body values to RoleApp. A role itself is saved
 * as one entity, but its resources are saved as a set: the body's ids are compared with the stored
 * ones, and only the differences are written.
 */
#include "server/sys/apis/role.hpp"

#include "base/biz/assert.hpp"
#include "base/ctx/path_ids.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/httpx/request.hpp"
#include "base/utils/json.hpp"
#include "base/utils/struct_utils.hpp"
#include "server/sys/apis/form/role.hpp"
#include "server/sys/apis/grants.hpp"
#include "server/sys/application/role_app.hpp"

namespace apis {

void Role::Roles(ctx::ReqCtx& rc) {
  rc.ResJson = RoleApp
                   ->GetPageList(entity::Role{}, httpx::GetPageParam(*rc.HttpCtx), {"id desc"},
                                 {{"name", "remark"}, rc.HttpCtx->Query("keyword")})
                   .Text();
}

void Role::SaveRole(ctx::ReqCtx& rc) {
  form::RoleForm roleForm;
  httpx::BindJsonAndValid(*rc.HttpCtx, roleForm);
  entity::Role role;
  utils::Copy(&role, roleForm);
  role.SetBaseInfo(rc.Account());
  RoleApp->SaveRole(role);
}

void Role::DelRole(ctx::ReqCtx& rc) { RoleApp->DeleteRole(PathId(rc)); }

// A role without resources answers null, not an empty array.
void Role::RoleResourceIds(ctx::ReqCtx& rc) { rc.ResData = IdsJson(RoleApp->GetRoleResourceIds(PathId(rc))); }

void Role::RoleResource(ctx::ReqCtx& rc) {
  vo::ResourceManageVOList resources;
  RoleApp->GetRoleResources(PathId(rc), resources);
  rc.ResData = utils::ToJson(vo::ToTrees(resources, 0));
}

void Role::SaveResource(ctx::ReqCtx& rc) {
  form::RoleResourceForm roleResourceForm;
  const auto roleId = BindGrantForm(rc, roleResourceForm, "角色id不能为空");
  entity::RoleResource proto;
  proto.RoleId = roleId;
  // With 1 and 2 stored, the body "2,3" inserts 3, deletes 1 and leaves 2 untouched; an empty list
  // removes every grant. The stored ids are read through a lambda so that the read happens inside
  // the transaction that writes the differences.
  SaveGrants(
      ParseIds(roleResourceForm.ResourceIds), [&] { return RoleApp->GetRoleResourceIds(roleId); }, rc.Account(), proto,
      &entity::RoleResource::ResourceId, [&](entity::RoleResource& rr) { RoleApp->SaveRoleResource(rr); },
      [&](std::uint64_t resourceId) { RoleApp->DeleteRoleResource(roleId, resourceId); });
}

}  // namespace apis
