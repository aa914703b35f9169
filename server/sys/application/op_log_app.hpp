#pragma once
// Reading the stored operation log.
#include "base/model/result.hpp"
#include "server/sys/domain/entity/op_log.hpp"

#include <memory>

namespace repository { class OpLog; }

namespace application {

class IOpLog {
 public:
  virtual ~IOpLog() = default;
  /// One page of the entries the filter lets through, newest first.
  virtual model::PageResult GetPage(const entity::OpLogFilter& filter, const model::PageParam& page) = 0;
};

std::shared_ptr<IOpLog> NewOpLogApp(std::shared_ptr<repository::OpLog> repo);

/// The process-wide operation-log service, created at start-up.
extern std::shared_ptr<IOpLog> OpLog;

}  // namespace application
