#pragma once
// The token floor repository over the console's database.
#include "server/sys/domain/repository/token_floor.hpp"

#include <memory>

namespace persistence {

std::shared_ptr<repository::TokenFloor> NewTokenFloorRepo();

/// The process-wide token floor repository, created at start-up.
extern std::shared_ptr<repository::TokenFloor> TokenFloorDao;

}  // namespace persistence
