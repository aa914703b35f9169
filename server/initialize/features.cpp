#include "server/initialize/features.hpp"

#include "base/config/config.hpp"
#include "base/httpx/engine.hpp"
#include "server/sys/application/account_app.hpp"
#include "server/sys/application/resource_app.hpp"
#include "server/sys/application/role_app.hpp"
#include "server/sys/infrastructure/persistence/account_repo.hpp"
#include "server/sys/infrastructure/persistence/resource_repo.hpp"
#include "server/sys/infrastructure/persistence/role_repo.hpp"
#include "server/sys/routers/account.hpp"
#include "server/sys/routers/resource.hpp"
#include "server/sys/routers/role.hpp"

namespace initialize {

void InitFeatures(const config::CmdConfigParam&) {
  persistence::ResourceDao = persistence::NewResourceRepo();
  persistence::AccountDao = persistence::NewAccountRepo();
  persistence::RoleDao = persistence::NewRoleRepo();
  application::Resource = application::NewResourceApp(persistence::ResourceDao);
  application::Account = application::NewAccountApp(persistence::AccountDao);
  application::Role = application::NewRoleApp(persistence::RoleDao);
}

void InitFeatureRouters(const httpx::RouterGroup& api) {
  routers::InitAccountRouter(api);
  routers::InitResourceRouter(api);
  routers::InitRoleRouter(api);
}

}  // namespace initialize
