#include "server/initialize/features.hpp"

#include "base/config/config.hpp"
#include "base/httpx/engine.hpp"

namespace initialize {

void InitFeatures(const config::CmdConfigParam&) {}

void InitFeatureRouters(const httpx::RouterGroup&) {}

}  // namespace initialize
