#include "server/initialize/features.hpp"

#include <filesystem>

#include "base/config/config.hpp"
#include "base/global/global.hpp"
#include "base/httpx/engine.hpp"
#include "server/devops/application/db_app.hpp"
#include "server/devops/application/machine_app.hpp"
#include "server/devops/application/machine_file_app.hpp"
#include "server/devops/application/machine_password.hpp"
#include "server/devops/infrastructure/machine/cli_cache.hpp"
#include "server/devops/infrastructure/persistence/db_repo.hpp"
#include "server/devops/infrastructure/persistence/db_sql_repo.hpp"
#include "server/devops/infrastructure/persistence/machine_file_repo.hpp"
#include "server/devops/infrastructure/persistence/machine_repo.hpp"
#include "server/devops/routers/db_router.hpp"
#include "server/devops/routers/machine.hpp"
#include "server/devops/routers/machine_file.hpp"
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

namespace {

// server.known-hosts, a relative path taken from the configuration file's
// directory; by default "known_hosts" beside the configuration file.
std::string knownHostsFile(const config::CmdConfigParam& startConfigParam) {
  const auto& setting = global::Config->Server->KnownHosts;
  return (std::filesystem::path(startConfigParam.ConfigFilePath).parent_path() /
          (setting.empty() ? "known_hosts" : setting))
      .lexically_normal()
      .string();
}

}  // namespace

void InitFeatures(const config::CmdConfigParam& startConfigParam) {
  persistence::ResourceDao = persistence::NewResourceRepo();
  persistence::AccountDao = persistence::NewAccountRepo();
  persistence::RoleDao = persistence::NewRoleRepo();
  application::Resource = application::NewResourceApp(persistence::ResourceDao);
  application::Account = application::NewAccountApp(persistence::AccountDao);
  application::Role = application::NewRoleApp(persistence::RoleDao);
  const auto& server = *global::Config->Server;
  persistence::DbDao = std::make_shared<persistence::dbRepo>();
  persistence::DbSqlDao = std::make_shared<persistence::dbSqlRepo>();
  application::Db = std::make_shared<application::dbApp>(
      persistence::DbDao, persistence::DbSqlDao,
      db::QueryLimits{server.DbQueryMaxRows, server.DbQueryTimeoutSeconds}, server.SecretKey);
  machine::InitCliCache(knownHostsFile(startConfigParam));
  persistence::MachineDao = persistence::NewMachineRepo();
  application::Machine = application::NewMachineApp(persistence::MachineDao);
  persistence::MachineFileDao = persistence::NewMachineFileRepo();
  application::MachineFile =
      application::NewMachineFileApp(persistence::MachineFileDao, persistence::MachineDao, application::Machine);
}

void InitFeatureRouters(const httpx::RouterGroup& api) {
  routers::InitAccountRouter(api);
  routers::InitResourceRouter(api);
  routers::InitRoleRouter(api);
  routers::InitDbRouter(api);
  // The console's database is open from here on.
  application::CheckMachinePasswordKey();
  routers::InitMachineRouter(api);
  routers::InitMachineFileRouter(api);
}

}  // namespace initialize
