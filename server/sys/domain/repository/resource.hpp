#pragma once
// Reading and writing resources.
#include "base/model/operations.hpp"
#include "server/sys/apis/vo/resource.hpp"
#include "server/sys/domain/entity/resource.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace repository {

class Resource {
 public:
  virtual ~Resource() = default;

  /// Rows equal to the condition's non-empty fields (all rows for an empty
  /// one), ordered by orderBy ("id desc" when empty).
  virtual void GetResourceList(const entity::Resource& condition, vo::ResourceManageVOList& toEntity,
                               const model::OrderBy& orderBy) = 0;
  /// The row with the id (only cols when given); nothing when there is none.
  virtual std::optional<entity::Resource> GetById(std::uint64_t id, const model::Columns& cols) = 0;
  /// The enabled resources granted to the account's enabled roles, each once,
  /// by parent id and weight.
  virtual void GetAccountResources(std::uint64_t accountId, vo::AccountResourceVOList& toEntity) = 0;
  virtual void GetAccountResources(std::uint64_t accountId, vo::ResourceManageVOList& toEntity) = 0;
  /// Resources whose code equals code exactly (the empty code too).
  virtual std::int64_t CountByCode(const std::string& code) = 0;

  // Writes throw model::DbError.
  virtual void Insert(entity::Resource& resource) = 0;
  /// Writes the non-empty fields; returns the rows changed.
  virtual std::uint64_t UpdateById(const entity::Resource& resource) = 0;
  virtual void DeleteById(std::uint64_t id) = 0;
  /// Deletes the resource's grants to roles.
  virtual void DeleteRoleResources(std::uint64_t resourceId) = 0;
};

}  // namespace repository
