#include "server/sys/apis/role.hpp"

#include "base/biz/assert.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/httpx/request.hpp"
#include "base/utils/json.hpp"
#include "base/utils/struct_utils.hpp"
#include "server/sys/apis/form/role.hpp"
#include "server/sys/apis/grants.hpp"
#include "server/sys/apis/path_id.hpp"
#include "server/sys/application/role_app.hpp"

namespace apis {

void Role::Roles(ctx::ReqCtx& rc) {
  std::vector<entity::Role> roles;
  rc.ResData =
      utils::ToJson(RoleApp->GetPageList(entity::Role{}, httpx::GetPageParam(*rc.HttpCtx), roles, {"id desc"}));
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

void Role::RoleResourceIds(ctx::ReqCtx& rc) { rc.ResData = IdsJson(RoleApp->GetRoleResourceIds(PathId(rc))); }

void Role::RoleResource(ctx::ReqCtx& rc) {
  vo::ResourceManageVOList resources;
  RoleApp->GetRoleResources(PathId(rc), resources);
  rc.ResData = utils::ToJson(vo::ToTrees(resources, 0));
}

void Role::SaveResource(ctx::ReqCtx& rc) {
  form::RoleResourceForm roleResourceForm;
  httpx::BindJsonAndValid(*rc.HttpCtx, roleResourceForm);
  rc.ReqParam = utils::ToJson(roleResourceForm);
  biz::IsTrue(roleResourceForm.Id > 0, "角色id不能为空");
  const auto roleId = static_cast<std::uint64_t>(roleResourceForm.Id);
  SaveGrants(
      ParseIds(roleResourceForm.ResourceIds), RoleApp->GetRoleResourceIds(roleId), rc.Account(),
      [&](std::uint64_t resourceId, const GrantStamp& stamp) {
        entity::RoleResource rr;
        rr.RoleId = roleId;
        rr.ResourceId = resourceId;
        rr.CreateTime = stamp.Time;
        rr.CreatorId = stamp.CreatorId;
        rr.Creator = stamp.Creator;
        RoleApp->SaveRoleResource(rr);
      },
      [&](std::uint64_t resourceId) { RoleApp->DeleteRoleResource(roleId, resourceId); });
}

}  // namespace apis
