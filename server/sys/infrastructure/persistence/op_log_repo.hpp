#pragma once
// The operation-log repository over the console's database.
#include "server/sys/domain/repository/op_log.hpp"

#include <memory>

namespace persistence {

std::shared_ptr<repository::OpLog> NewOpLogRepo();

/// The process-wide operation-log repository, created at start-up.
extern std::shared_ptr<repository::OpLog> OpLogDao;

}  // namespace persistence
