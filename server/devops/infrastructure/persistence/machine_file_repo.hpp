#pragma once
// The machine file entry repository over the persistence base.
#include "server/devops/domain/repository/machine_file.hpp"

#include <memory>

namespace persistence {

std::shared_ptr<repository::MachineFile> NewMachineFileRepo();

/// The process-wide machine file entry repository, created at start-up.
extern std::shared_ptr<repository::MachineFile> MachineFileDao;

}  // namespace persistence
