#pragma once
// The stored-script repository over the persistence base.
#include "server/devops/domain/repository/machine_script.hpp"

#include <memory>

namespace persistence {

std::shared_ptr<repository::MachineScript> NewMachineScriptRepo();

/// The process-wide stored-script repository, created at start-up.
extern std::shared_ptr<repository::MachineScript> MachineScriptDao;

}  // namespace persistence
