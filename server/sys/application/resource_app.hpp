#pragma once
// The rules of resources: unique codes without ",", inserts only under an
// existing parent, deletes only of leaves (together with their grants).
#include "base/model/operations.hpp"
#include "server/sys/apis/vo/resource.hpp"
#include "server/sys/domain/entity/resource.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace repository { class Resource; }

namespace application {

class IResource {
 public:
  virtual ~IResource() = default;

  virtual void GetResourceList(const entity::Resource& condition, vo::ResourceManageVOList& toEntity,
                               const model::OrderBy& orderBy) = 0;
  virtual std::optional<entity::Resource> GetById(std::uint64_t id, const model::Columns& cols) = 0;
  /// Inserts (id 0) or updates the resource; an update writes only its
  /// non-empty fields and never the status unless it is set.
  virtual void Save(entity::Resource& resource) = 0;
  /// Deletes a resource without children and its grants to roles.
  virtual void Delete(std::uint64_t id) = 0;
  virtual void GetAccountResources(std::uint64_t accountId, vo::AccountResourceVOList& toEntity) = 0;
  virtual void GetAccountResources(std::uint64_t accountId, vo::ResourceManageVOList& toEntity) = 0;
};

std::shared_ptr<IResource> NewResourceApp(std::shared_ptr<repository::Resource> resourceRepo);

/// The process-wide resource service, created at start-up.
extern std::shared_ptr<IResource> Resource;

}  // namespace application
