#pragma once
// The script-run repository over the persistence base.
#include "server/devops/domain/repository/script_run.hpp"

#include <memory>

namespace persistence {

std::shared_ptr<repository::ScriptRun> NewScriptRunRepo();

/// The process-wide script-run repository, created at start-up.
extern std::shared_ptr<repository::ScriptRun> ScriptRunDao;

}  // namespace persistence
