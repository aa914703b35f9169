#pragma once
// The WebSocket that shows a script run on many machines as it goes: each
// machine's output as it arrives and each state change, as JSON text
// messages tagged with the target and its machine:
//   {"type":"output","targetId","machineId","from","data"}  (from: byte offset)
//   {"type":"state","targetId","machineId","state"}
//   {"type":"end","state"}  then the close (1000)
//   {"type":"error","msg"}  then the close
// A watcher that comes late first gets what is kept of each output. The
// watcher reads what the run keeps on the connection's own timer, only while
// less than kMaxQueued bytes wait for its socket: a slow watcher falls behind
// (it may skip output no longer kept, told by "from") and never slows the run.
#include <cstddef>
#include <memory>

namespace application {
class ScriptRuns;
}
namespace httpx { class HttpCtx; }

namespace apis {

inline constexpr std::size_t kWatchMaxQueued = 1u << 20;
/// The code watching a run demands, as every route of the runs does.
inline constexpr const char* kScriptRunCode = "machine:script:fanout";

/// Handles GET /api/script-runs/:runId/watch: the token as the terminal takes
/// it (the Authorization header or the token query parameter), the code
/// machine:script:fanout.
void WatchScriptRun(httpx::HttpCtx& g, const std::shared_ptr<application::ScriptRuns>& runs);

}  // namespace apis
