#pragma once
// The account repository over the persistence base.
#include "server/sys/domain/repository/account.hpp"

#include <memory>

namespace persistence {

std::shared_ptr<repository::Account> NewAccountRepo();

/// The process-wide account repository, created at start-up.
extern std::shared_ptr<repository::Account> AccountDao;

}  // namespace persistence
