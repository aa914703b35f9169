#pragma once
// The role routes: roles and the resources granted to a role.
#include <memory>

namespace application { class IRole; }
namespace ctx { class ReqCtx; }

namespace apis {

struct Role {
  std::shared_ptr<application::IRole> RoleApp;

  /// One page of roles, highest id first; with the query parameter keyword,
  /// only those whose name or remark contains it.
  void Roles(ctx::ReqCtx& rc);
  void SaveRole(ctx::ReqCtx& rc);
  void DelRole(ctx::ReqCtx& rc);
  void RoleResourceIds(ctx::ReqCtx& rc);
  /// The role's resources as trees; a resource whose parent is not granted is
  /// left out with all below it.
  void RoleResource(ctx::ReqCtx& rc);
  /// Replaces the role's resources with the body's set.
  void SaveResource(ctx::ReqCtx& rc);
};

}  // namespace apis
