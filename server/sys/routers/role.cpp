/*
 * Binds the sys/roles routes, for roles and the resources tied to them, to one shared handler
 * object. The three writes each pass a log title and a code; the three reads pass neither.
 */
#include "server/sys/routers/role.hpp"

#include "base/ctx/route.hpp"
#include "server/sys/apis/role.hpp"
#include "server/sys/application/role_app.hpp"

namespace routers {

void InitRoleRouter(const httpx::RouterGroup& router) {
  auto r = std::make_shared<apis::Role>(apis::Role{application::Role});
  const auto group = router.Group("sys/roles");
  Route(group, "GET", "", r, &apis::Role::Roles);
  Route(group, "POST", "", r, &apis::Role::SaveRole, {ctx::NewLogInfo("保存角色"), ctx::NewPermission("role:save")});
  Route(group, "DELETE", ":id", r, &apis::Role::DelRole, {ctx::NewLogInfo("删除角色"), ctx::NewPermission("role:del")});
  Route(group, "GET", ":id/resourceIds", r, &apis::Role::RoleResourceIds);
  Route(group, "GET", ":id/resources", r, &apis::Role::RoleResource);
  // Demands a different code from role:save, so permission to save roles does not by itself cover
  // their resources.
  Route(group, "POST", ":id/resources", r, &apis::Role::SaveResource,
        {ctx::NewLogInfo("保存角色资源"), ctx::NewPermission("role:saveResources")});
}

}  // namespace routers
