#pragma once
// Reading and writing accounts.
#include "base/model/operations.hpp"
#include "base/model/result.hpp"
#include "server/sys/apis/vo/account.hpp"
#include "server/sys/domain/entity/account.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace repository {

class Account {
 public:
  virtual ~Account() = default;

  /// Reads cols of the first account (by id) whose user name and password
  /// both equal the condition's, also when they are empty, into the
  /// condition. Throws model::NotFoundError when there is none.
  virtual void GetAccount(entity::Account& condition, const model::Columns& cols) = 0;
  virtual model::PageJson GetPageList(const entity::Account& condition, const model::PageParam& pageParam,
                                        const model::OrderBy& orderBy, const model::Match& match) = 0;
  /// The account with the id (only cols when given), or nothing. Throws
  /// model::DbError when the read fails.
  virtual std::optional<entity::Account> GetById(std::uint64_t id, const model::Columns& cols = {}) = 0;
  /// The id of the account whose user name equals username by the table's
  /// collation (letter case and trailing blanks aside), or nothing. Throws
  /// model::DbError when the read fails.
  virtual std::optional<std::uint64_t> FindIdByUsername(const std::string& username) = 0;
  /// Inserts the account and writes its new id back. Throws model::DbError.
  virtual void Create(entity::Account& account) = 0;
  /// Writes the status, the update time and the modifier of the account's
  /// row; 0 is written as well. Throws model::DbError.
  virtual void UpdateStatus(const entity::Account& account) = 0;
  /// Writes the password digest, the update time and the modifier of the
  /// account's row. Throws model::DbError.
  virtual void UpdatePassword(const entity::Account& account) = 0;
  /// The ids of the enabled accounts whose enabled roles grant every enabled
  /// permission resource, ascending. Throws model::DbError.
  virtual std::vector<std::uint64_t> FullAdministratorIds() = 0;
};

}  // namespace repository
