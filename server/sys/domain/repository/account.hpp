#pragma once
// Reading accounts.
#include "base/model/operations.hpp"
#include "base/model/result.hpp"
#include "server/sys/apis/vo/account.hpp"
#include "server/sys/domain/entity/account.hpp"

#include <vector>

namespace repository {

class Account {
 public:
  virtual ~Account() = default;

  /// Reads cols of the first account (by id) whose user name and password
  /// both equal the condition's, also when they are empty, into the
  /// condition. Throws model::NotFoundError when there is none.
  virtual void GetAccount(entity::Account& condition, const model::Columns& cols) = 0;
  virtual model::PageResult GetPageList(const entity::Account& condition, const model::PageParam& pageParam,
                                        std::vector<vo::AccountManageVO>& toEntity,
                                        const model::OrderBy& orderBy) = 0;
};

}  // namespace repository
