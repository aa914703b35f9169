#pragma once
// The role and grant repository over the persistence base.
#include "server/sys/domain/repository/role.hpp"

#include <memory>

namespace persistence {

std::shared_ptr<repository::Role> NewRoleRepo();

/// The process-wide role repository, created at start-up.
extern std::shared_ptr<repository::Role> RoleDao;

}  // namespace persistence
