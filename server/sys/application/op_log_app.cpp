/*
 * Passes operation-log queries straight to the repository and adds no rule of its own; callers get
 * the service through its interface, as the implementing class is local to this unit.
 */
#include "server/sys/application/op_log_app.hpp"

#include "server/sys/domain/repository/op_log.hpp"

#include <utility>

namespace application {

// Null until start-up assigns it.
std::shared_ptr<IOpLog> OpLog;

namespace {

class opLogApp : public IOpLog {
 public:
  explicit opLogApp(std::shared_ptr<repository::OpLog> repo) : repo_(std::move(repo)) {}

  model::PageResult GetPage(const entity::OpLogFilter& filter, const model::PageParam& page) override {
    return repo_->GetPage(filter, page);
  }

 private:
  std::shared_ptr<repository::OpLog> repo_;
};

}  // namespace

std::shared_ptr<IOpLog> NewOpLogApp(std::shared_ptr<repository::OpLog> repo) {
  return std::make_shared<opLogApp>(std::move(repo));
}

}  // namespace application
