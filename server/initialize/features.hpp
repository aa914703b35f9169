#pragma once
// Creates the feature packages' caches, repositories and services and hands
// each feature router its place in the /api group.
namespace config { struct CmdConfigParam; }
namespace httpx { class RouterGroup; }

namespace initialize {

void InitFeatures(const config::CmdConfigParam& startConfigParam);
/// Registers every feature's routes, in the fixed order.
void InitFeatureRouters(const httpx::RouterGroup& api);
/// Ends the features' own threads after the server stopped serving.
void StopFeatures();

}  // namespace initialize
