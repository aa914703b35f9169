#pragma once
// Accounts: passes requests through to the account repository.
#include "base/model/operations.hpp"
#include "base/model/result.hpp"
#include "server/sys/apis/vo/account.hpp"
#include "server/sys/domain/entity/account.hpp"

#include <memory>
#include <vector>

namespace repository { class Account; }

namespace application {

class IAccount {
 public:
  virtual ~IAccount() = default;

  /// See repository::Account::GetAccount.
  virtual void GetAccount(entity::Account& condition, const model::Columns& cols) = 0;
  virtual model::PageResult GetPageList(const entity::Account& condition, const model::PageParam& pageParam,
                                        std::vector<vo::AccountManageVO>& toEntity,
                                        const model::OrderBy& orderBy) = 0;
};

std::shared_ptr<IAccount> NewAccountApp(std::shared_ptr<repository::Account> accountRepo);

/// The process-wide account service, created at start-up.
extern std::shared_ptr<IAccount> Account;

}  // namespace application
