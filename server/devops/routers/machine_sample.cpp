#include "server/devops/routers/machine_sample.hpp"

#include "base/ctx/route.hpp"
#include "server/devops/apis/machine_sample.hpp"

namespace routers {

void InitMachineSampleRouter(const httpx::RouterGroup& router) {
  auto s = std::make_shared<apis::MachineSample>();
  const auto samples = router.Group("machine-samples");
  // A valid token and nothing more, as for the status route.
  Route(samples, "GET", "", s, &apis::MachineSample::Fleet);
  Route(samples, "GET", ":machineId", s, &apis::MachineSample::History);
}

}  // namespace routers
