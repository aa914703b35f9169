/*
 * Sends a script run to a WebSocket client. WatchScriptRun upgrades the connection, checks the
 * permission and then picks one of two ways: a run that Watch returns gets a LiveWatch, which
 * polls it and sends whatever is new, while any other run is sent once from its stored rows. A
 * LiveWatch remembers per target how much output and which state it has sent, and each tick
 * continues from there. Failures after the upgrade travel as messages on the socket.
 */
#include "server/devops/apis/script_run_watch.hpp"

#include "base/biz/biz_error.hpp"
#include "base/ctx/permission_handler.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/global/global.hpp"
#include "base/httpx/http_ctx.hpp"
#include "base/httpx/request.hpp"
#include "base/logger/logger.hpp"
#include "base/utils/json_text.hpp"
#include "server/devops/apis/machine.hpp"
#include "server/devops/application/script_runs.hpp"
#include "server/devops/domain/repository/script_run.hpp"
#include "base/utils/utf8.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace apis {

namespace {

const auto watchPermission = ctx::NewPermission(kScriptRunCode);
constexpr std::size_t kPiece = 64u << 10;  // output bytes of one target per message at most
constexpr auto kTick = std::chrono::milliseconds(100);

// Every state other than these two counts as ended, so a new unfinished state would have to be
// added here.
bool final(const std::string& state) { return state != "waiting" && state != "running"; }

std::string outputMessage(std::uint64_t targetId, std::uint64_t machineId, std::uint64_t from, std::string_view data) {
  return utils::Serialize(boost::json::object{
      {"type", "output"}, {"targetId", targetId}, {"machineId", machineId}, {"from", from}, {"data", data}});
}

std::string stateMessage(std::uint64_t targetId, std::uint64_t machineId, const std::string& state) {
  return utils::Serialize(
      boost::json::object{{"type", "state"}, {"targetId", targetId}, {"machineId", machineId}, {"state", state}});
}

std::string endMessage(const std::string& state) {
  return utils::Serialize(boost::json::object{{"type", "end"}, {"state", state}});
}

/// Watches a run that lives in this instance, on the connection's timer.
class LiveWatch : public std::enable_shared_from_this<LiveWatch> {
 public:
  LiveWatch(std::shared_ptr<httpx::WsConn> ws, std::shared_ptr<application::ScriptRuns> runs,
            std::shared_ptr<application::ScriptRuns::Run> run)
      : ws_(std::move(ws)), runs_(std::move(runs)), run_(std::move(run)) {}

  // Separate from the constructor because shared_from_this needs an owning shared_ptr to exist
  // already. The callbacks hold self and so keep the watch alive after its creator lets go.
  // Incoming messages are ignored.
  void Start() {
    ws_->Start([](const std::string&) {}, [self = shared_from_this()](const httpx::WsEnd&) { self->closed_ = true; });
    ws_->Post([self = shared_from_this()] { self->tick(); });
  }

 private:
  void tick() {
    // Returning without a new timer ends the chain of ticks and drops the reference the timer
    // held. closed_ and the vectors have no lock, so ticks and the end callback must not overlap.
    if (closed_ || !ws_->IsOpen()) return;
    // With too much still queued, the tick sends nothing and only sets the next timer; the offsets
    // stay put, so sending resumes from the same place.
    if (ws_->Queued() < kWatchMaxQueued) {
      std::string runState;
      const auto progress = runs_->Progress(*run_, offsets_, kPiece, runState);
      // offsets_ is empty at the first call of Progress; the number of targets is learned from its
      // answer, and new entries start at 0.
      offsets_.resize(progress.size(), 0);
      states_.resize(progress.size());
      bool caughtUp = true;
      for (std::size_t i = 0; i < progress.size(); ++i) {
        const auto& p = progress[i];
        std::string_view data = p.Data;
        // A message never ends inside a character, unless the output ended so.
        if (!final(p.State) && p.From + data.size() == p.Total) {
          // If the last two bytes begin a three-byte character, a 10-byte piece is cut to 8. The
          // offset then advances by 8 only, so the two bytes are read again on a later tick
          // together with the rest.
          data = data.substr(0, utils::CompleteUtf8Prefix(p.Data));
        }
        if (!data.empty()) ws_->SendText(outputMessage(p.Id, p.MachineId, p.From, data));
        // Counts from p.From rather than the old offset, so a gap is stepped over: offset 100,
        // From 500 and 50 bytes sent give 550.
        offsets_[i] = p.From + data.size();
        caughtUp = caughtUp && offsets_[i] == p.Total;
        // states_ starts with empty strings, so the first tick announces each target's current
        // state; later ones send only changes.
        if (p.State != states_[i]) {
          ws_->SendText(stateMessage(p.Id, p.MachineId, p.State));
          states_[i] = p.State;
        }
      }
      // A finished run is not enough: each target's output must be sent up to its total, otherwise
      // further ticks deliver the remainder before the end message.
      if (runState != "running" && caughtUp) {
        ws_->SendText(endMessage(runState));
        ws_->Close(1000, "");
        return;
      }
    }
    ws_->RunAfter(kTick, [self = shared_from_this()] { self->tick(); });
  }

  std::shared_ptr<httpx::WsConn> ws_;
  std::shared_ptr<application::ScriptRuns> runs_;
  std::shared_ptr<application::ScriptRuns::Run> run_;
  std::vector<std::uint64_t> offsets_;  // per target: output bytes sent
  std::vector<std::string> states_;     // per target: the state sent
  bool closed_ = false;
};

/// A run that ended, or lives in no instance: its rows, once.
void sendRecorded(httpx::WsConn& ws, application::ScriptRuns& runs, std::uint64_t runId) {
  const auto row = runs.Repo().GetRun(runId);
  if (!row) throw biz::NewBizErr("该执行不存在");
  // Watch did not return this run although its row says it is running, so the client is told which
  // instance to ask.
  if (row->State == "running") throw biz::NewBizErr("该执行由实例 " + row->Instance + " 运行，请在该实例上查看");
  for (const auto& t : runs.Repo().Targets(runId)) {
    const auto out = runs.Output(runId, t.Id, 0);
    if (!out.Data.empty()) ws.SendText(outputMessage(t.Id, t.MachineId, out.From, out.Data));
    ws.SendText(stateMessage(t.Id, t.MachineId, t.State));
  }
  ws.SendText(endMessage(row->State));
  ws.Close(1000, "");
}

// An exception during the check counts as a refusal, so the caller has a single failure to report.
bool allowed(httpx::HttpCtx& g) {
  try {
    auto rc = ctx::NewReqCtx(g);
    rc.WithRequiredPermission(watchPermission);
    return ctx::PermissionHandler(rc) == nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void WatchScriptRun(httpx::HttpCtx& g, const std::shared_ptr<application::ScriptRuns>& runs) {
  const auto ws = g.UpgradeWebSocket(WsUpgrader);
  if (!ws) return;  // the upgrade answered the request itself
  try {
    if (!allowed(g)) throw biz::NewBizErr("token error");
    const auto id = static_cast<std::uint64_t>(httpx::PathParamInt(g, "runId", 1));
    if (auto run = runs->Watch(id)) {
      // The local pointer may go, since the callbacks set in Start own the watch. Returning here
      // skips the close below, which is reached only after an exception.
      std::make_shared<LiveWatch>(ws, runs, std::move(run))->Start();
      return;
    }
    sendRecorded(*ws, *runs, id);
    return;
  } catch (const biz::BizError& e) {
    ws->SendText(utils::Serialize(boost::json::object{{"type", "error"}, {"msg", e.Error()}}));
  } catch (const std::exception& e) {
    // The details go to the log only; the client gets a general text, unlike the business errors
    // above, whose message is meant for it.
    global::Log->Error(std::string("watching a script run failed: ") + e.what());
    ws->SendText(utils::Serialize(boost::json::object{{"type", "error"}, {"msg", "server error"}}));
  }
  ws->Close(1000, "");
}

}  // namespace apis
