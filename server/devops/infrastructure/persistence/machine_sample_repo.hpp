#pragma once
// The status-sample repository on global::Db.
#include "server/devops/domain/repository/machine_sample.hpp"

#include <memory>

namespace persistence {

std::shared_ptr<repository::MachineSample> NewMachineSampleRepo();

/// The process-wide status-sample repository, created at start-up.
extern std::shared_ptr<repository::MachineSample> MachineSampleDao;

}  // namespace persistence
