#include "server/devops/apis/terminal_session.hpp"

#include "base/biz/assert.hpp"
#include "base/biz/biz_error.hpp"
#include "base/ctx/log_handler.hpp"
#include "base/ctx/permission.hpp"
#include "base/ctx/permission_handler.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/global/global.hpp"
#include "base/httpx/http_ctx.hpp"
#include "base/httpx/request.hpp"
#include "base/httpx/static_files.hpp"
#include "base/logger/logger.hpp"
#include "server/devops/apis/cast_download.hpp"
#include "server/devops/apis/machine.hpp"
#include "server/devops/application/terminal_session_app.hpp"
#include "server/devops/infrastructure/machine/terminal_recording.hpp"
#include "server/devops/infrastructure/machine/ws_shell_session.hpp"

#include <algorithm>
#include <limits>

namespace apis {

namespace {

constexpr std::int64_t kMaxPageSize = 500;
// Output waiting for a watcher beyond which the watcher is let go (the
// watched terminal never waits for a watcher).
constexpr std::size_t kMaxWatcherQueued = 4u << 20;

const auto watchPermission = ctx::NewPermission("terminal:session:watch");
const auto watchLog = ctx::NewLogInfo("观看终端会话");

std::uint64_t sessionId(const httpx::HttpCtx& g) {
  return static_cast<std::uint64_t>(httpx::PathParamInt(g, "id", 1, std::numeric_limits<long long>::max()));
}

// One watcher of one terminal: output goes to its socket as it comes.
class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  Watcher(std::shared_ptr<httpx::WsConn> ws, std::weak_ptr<machine::TerminalRecording> rec)
      : ws_(std::move(ws)), rec_(std::move(rec)) {}

  void Start() {
    auto self = shared_from_this();
    ws_->Start([](std::string) {},  // a watcher does not type
               [self](const httpx::WsEnd&) { self->stop(); });
    const auto rec = rec_.lock();
    if (!rec) return end("会话已结束");
    id_ = rec->Watch([weak = weak_from_this()](std::string_view data) {
                       if (auto w = weak.lock()) w->output(data);
                     },
                     [weak = weak_from_this()] {
                       if (auto w = weak.lock()) w->end("会话已结束");
                     });
  }

 private:
  void output(std::string_view data) {
    if (ws_->Queued() > kMaxWatcherQueued) return end("观看跟不上会话的输出, 已断开");
    if (machine::IsUtf8(data)) {
      ws_->SendText(std::string(data));
    } else {
      ws_->SendBinary(std::string(data));
    }
  }
  void end(const char* why) {
    ws_->SendText(why);
    ws_->CloseHard();
  }
  void stop() {
    if (auto rec = rec_.lock(); rec && id_ != 0) rec->Unwatch(id_);
  }

  const std::shared_ptr<httpx::WsConn> ws_;
  const std::weak_ptr<machine::TerminalRecording> rec_;
  std::uint64_t id_ = 0;
};

}  // namespace

void TerminalSession::Sessions(ctx::ReqCtx& rc) {
  const auto& g = *rc.HttpCtx;
  entity::TerminalSessionFilter filter;
  const auto machineId = httpx::QueryInt(g, "machineId", 0);
  biz::IsTrue(machineId >= 0, "machineId错误");
  filter.MachineId = static_cast<std::uint64_t>(machineId);
  filter.Account = g.Query("account");
  filter.Start = httpx::QueryTime(g, "startTime");
  filter.End = httpx::QueryTime(g, "endTime");
  filter.OpenOnly = httpx::QueryInt(g, "open", 0) == 1;
  auto page = httpx::GetPageParam(g);
  page.PageSize = std::clamp<std::int64_t>(page.PageSize, 1, kMaxPageSize);
  rc.ResData = utils::ToJson(App->GetPage(filter, page));
}

void TerminalSession::Play(ctx::ReqCtx& rc) {
  auto& g = *rc.HttpCtx;
  const auto id = sessionId(g);
  rc.ReqParam = id;
  const auto row = App->Get(id);
  const auto path = App->FilePath(row);
  biz::IsTrue(!path.empty(), "该会话没有录像");
  // Only a finished file is whole gzip; the rest is inflated here.
  const bool whole = row.EndTime.has_value() && row.EndReason != "lost";
  const bool gzip = whole && httpx::AcceptsGzip(g.Header("Accept-Encoding"));
  std::shared_ptr<httpx::BodySource> source;
  try {
    source = OpenCast(path, gzip);
  } catch (const std::exception& e) {
    global::Log->Error(e.what());
    biz::RaiseBizErr("录像文件不存在");
  }
  rc.noRes = true;
  g.SetHeader("Content-Type", "application/x-asciicast");
  g.SetHeader("Vary", "Accept-Encoding");
  if (gzip) g.SetHeader("Content-Encoding", "gzip");
  if (g.Query("download") == "1")
    g.SetHeader("Content-Disposition", "attachment; filename=\"" + std::to_string(id) + ".cast\"");
  g.Status(200);
  g.Res().Source = std::move(source);
}

void TerminalSession::Kill(ctx::ReqCtx& rc) {
  const auto id = sessionId(*rc.HttpCtx);
  rc.ReqParam = id;
  App->Kill(id, rc.Account()->Username);
}

void TerminalSession::Watch(httpx::HttpCtx& g) {
  const auto ws = g.UpgradeWebSocket(WsUpgrader);
  if (!ws) return;
  // Who watched which terminal goes to the operation log like a logged route.
  auto rc = ctx::NewReqCtx(g);
  rc.WithLog(watchLog);
  rc.started = std::chrono::steady_clock::now();
  try {
    rc.LoginAccount = ctx::PermittedAccount(g, watchPermission);
    if (!rc.LoginAccount) throw biz::NewBizErr("没有权限");
    const auto id = sessionId(g);
    rc.ReqParam = id;
    auto rec = App->Live(id);
    std::make_shared<Watcher>(ws, rec)->Start();
    ctx::LogHandler(rc);
    return;
  } catch (const biz::BizError& e) {
    rc.Err = std::current_exception();
    ws->SendText(e.Error());
  } catch (const std::exception& e) {
    rc.Err = std::current_exception();
    global::Log->Error(std::string("watching a terminal failed: ") + e.what());
    ws->SendText("server error");
  }
  ws->CloseHard();
  ctx::LogHandler(rc);
}

}  // namespace apis
