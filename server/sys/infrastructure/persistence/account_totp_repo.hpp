#pragma once
// The second-factor repository over the console's database.
#include "server/sys/domain/repository/account_totp.hpp"

#include <memory>

namespace persistence {

std::shared_ptr<repository::AccountTotp> NewAccountTotpRepo();

/// The process-wide second-factor repository, created at start-up.
extern std::shared_ptr<repository::AccountTotp> AccountTotpDao;

}  // namespace persistence
