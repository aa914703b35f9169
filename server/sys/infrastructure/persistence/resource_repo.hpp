#pragma once
// The resource repository over the persistence base.
#include "server/sys/domain/repository/resource.hpp"

#include <memory>

namespace persistence {

std::shared_ptr<repository::Resource> NewResourceRepo();

/// The process-wide resource repository, created at start-up.
extern std::shared_ptr<repository::Resource> ResourceDao;

}  // namespace persistence
