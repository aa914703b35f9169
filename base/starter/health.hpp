#pragma once
// Probes for load balancers and supervisors, outside /api and without a
// token: GET /healthz answers 200 while the process serves; GET /readyz 200
// when the console's database (and a shared permission store) answer, else
// 503 with a short reason, and 503 from the moment a graceful stop began.
// Neither writes an operation-log line.
#include <string>

namespace httpx { class Engine; }

namespace starter {

void InitHealthRoutes(httpx::Engine& web);
/// GET /metrics, without a token: the process's metrics in the Prometheus
/// text format (and recording switched on), with the console database's pool.
void InitMetricsRoute(httpx::Engine& web);

/// Marks the process as stopping: /readyz answers 503 from now on.
void MarkStopping();

}  // namespace starter
