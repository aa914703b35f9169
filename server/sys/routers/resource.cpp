/*
 * Binds the sys/resources routes to one handler object held by shared_ptr. The two reads pass
 * neither a log title nor a code, while each of the three writes passes both.
 */
#include "server/sys/routers/resource.hpp"

#include "base/ctx/route.hpp"
#include "server/sys/apis/resource.hpp"
#include "server/sys/application/resource_app.hpp"

namespace routers {

void InitResourceRouter(const httpx::RouterGroup& router) {
  auto r = std::make_shared<apis::Resource>(apis::Resource{application::Resource});
  const auto group = router.Group("sys/resources");
  Route(group, "GET", "", r, &apis::Resource::GetAllResourceTree);
  Route(group, "GET", ":id", r, &apis::Resource::GetById);
  Route(group, "POST", "", r, &apis::Resource::SaveResource,
        {ctx::NewLogInfo("保存资源"), ctx::NewPermission("resource:add")});
  // The new status travels in the path: PUT sys/resources/5/1 matches with id 5 and status 1.
  Route(group, "PUT", ":id/:status", r, &apis::Resource::ChangeStatus,
        {ctx::NewLogInfo("修改资源状态"), ctx::NewPermission("resource:changeStatus")});
  Route(group, "DELETE", ":id", r, &apis::Resource::DelResource,
        {ctx::NewLogInfo("删除资源"), ctx::NewPermission("resource:delete")});
}

}  // namespace routers
