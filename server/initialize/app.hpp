#pragma once
// Process start-up, in its fixed order.
#include "server/initialize/router.hpp"

namespace initialize {

/// Runs the console; returns the process exit status.
int RunApp(int argc, char** argv, const ApiRoutes& extra = {});

}  // namespace initialize
