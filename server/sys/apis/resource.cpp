/*
 * Translates resource requests into calls on ResourceApp and its results into JSON. The reads
 * leave their answer in rc.ResData. Saving and changing the status both build an entity::Resource
 * and go through the same Save, while deletion passes on just the path id.
 */
#include "server/sys/apis/resource.hpp"

#include "base/ctx/path_ids.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/httpx/request.hpp"
#include "base/utils/json.hpp"
#include "base/utils/struct_utils.hpp"
#include "server/sys/apis/form/resource.hpp"
#include "server/sys/application/resource_app.hpp"

#include <algorithm>

namespace apis {

namespace {

/// The value with the keys of every object in ascending byte order.
boost::json::value sortedKeys(const boost::json::value& v) {
  if (v.is_array()) {
    boost::json::array out;
    for (const auto& e : v.get_array()) out.push_back(sortedKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<const boost::json::key_value_pair*> members;
  for (const auto& kv : v.get_object()) members.push_back(&kv);
  // Boost.JSON objects iterate in insertion order, so inserting the sorted members fixes the order
  // of the text: {"b":1,"a":2} becomes {"a":2,"b":1}.
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  boost::json::object out;
  for (const auto* kv : members) out.emplace(kv->key(), sortedKeys(kv->value()));
  return out;
}

}  // namespace

void Resource::GetAllResourceTree(ctx::ReqCtx& rc) {
  vo::ResourceManageVOList resources;
  // ToTrees keeps list order under each parent, so this one sort by weight orders the siblings on
  // every level.
  ResourceApp->GetResourceList(entity::Resource{}, resources, {"weight asc"});
  rc.ResData = utils::ToJson(vo::ToTrees(resources, 0));
}

void Resource::GetById(ctx::ReqCtx& rc) {
  rc.ResData = utils::ToJson(ResourceApp->GetById(PathId(rc), {}));
}

void Resource::SaveResource(ctx::ReqCtx& rc) {
  form::ResourceForm form;
  httpx::BindJsonAndValid(*rc.HttpCtx, form);
  rc.ReqParam = utils::ToJson(form);
  entity::Resource resource;
  utils::Copy(&resource, form);
  // The front end's settings are stored as compact JSON text ("null" without any).
  resource.Meta = utils::Serialize(sortedKeys(utils::ToJson(form.Meta)));
  resource.SetBaseInfo(rc.Account());
  ResourceApp->Save(resource);
}

void Resource::ChangeStatus(ctx::ReqCtx& rc) {
  // Only Id and Status are filled here; Save receives the other fields at their defaults.
  entity::Resource resource;
  resource.Id = PathId(rc);
  resource.Status = httpx::PathParamInt<std::int8_t>(*rc.HttpCtx, "status");
  ResourceApp->Save(resource);
}

void Resource::DelResource(ctx::ReqCtx& rc) {
  ResourceApp->Delete(PathId(rc));
}

}  // namespace apis
