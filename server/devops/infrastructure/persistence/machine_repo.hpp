#pragma once
// The machine repository over the persistence base.
#include "server/devops/domain/repository/machine.hpp"

#include <memory>

namespace persistence {

std::shared_ptr<repository::Machine> NewMachineRepo();

/// The process-wide machine repository, created at start-up.
extern std::shared_ptr<repository::Machine> MachineDao;

}  // namespace persistence
