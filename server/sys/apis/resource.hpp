#pragma once
// The resource routes: reads parameters, shapes the answers.
#include <memory>

namespace application { class IResource; }
namespace ctx { class ReqCtx; }

namespace apis {

struct Resource {
  std::shared_ptr<application::IResource> ResourceApp;

  /// All resources as trees from pid 0, siblings by weight.
  void GetAllResourceTree(ctx::ReqCtx& rc);
  /// The resource of the path id, or null.
  void GetById(ctx::ReqCtx& rc);
  void SaveResource(ctx::ReqCtx& rc);
  /// Sets the status of the path id to the path status.
  void ChangeStatus(ctx::ReqCtx& rc);
  void DelResource(ctx::ReqCtx& rc);
};

}  // namespace apis
