/*
 * Lists recorded terminal sessions, plays or downloads their recordings, ends a session and lets a
 * permitted user watch a live one. Most routes take a request context and fill in its answer.
 * Watch instead receives the bare HTTP context, so it builds the request context, checks the
 * permission and writes the operation log itself.
 */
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
#include "server/devops/application/terminal_watch.hpp"

#include <algorithm>
#include <limits>

namespace apis {

namespace {

constexpr std::int64_t kMaxPageSize = 500;

const auto watchPermission = ctx::NewPermission(kWatchTerminalCode);
const auto watchLog = ctx::NewLogInfo("观看终端会话");

std::uint64_t sessionId(const httpx::HttpCtx& g) {
  // The bounds admit only positive ids that fit a signed 64-bit number, so the cast keeps the
  // value.
  return static_cast<std::uint64_t>(httpx::PathParamInt(g, "id", 1, std::numeric_limits<long long>::max()));
}

}  // namespace

void TerminalSession::Sessions(ctx::ReqCtx& rc) {
  const auto& g = *rc.HttpCtx;
  entity::TerminalSessionFilter filter;
  const auto machineId = httpx::QueryInt(g, "machineId", 0);
  // An absent machineId arrives as 0 and passes; a negative one must not reach the unsigned cast.
  biz::IsTrue(machineId >= 0, "machineId错误");
  filter.MachineId = static_cast<std::uint64_t>(machineId);
  filter.Account = g.Query("account");
  filter.Start = httpx::QueryTime(g, "startTime");
  filter.End = httpx::QueryTime(g, "endTime");
  filter.OpenOnly = httpx::QueryInt(g, "open", 0) == 1;
  auto page = httpx::GetPageParam(g);
  // Out-of-range sizes are adjusted rather than refused: 0 becomes 1 and 1000 becomes 500.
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
  // This one flag decides both how OpenCast delivers the file and whether Content-Encoding is
  // sent. The two must agree, or the client would decode the body wrongly.
  const bool gzip = whole && httpx::AcceptsGzip(g.Header("Accept-Encoding"));
  std::shared_ptr<httpx::BodySource> source;
  try {
    // Opened before noRes and the headers are set, so a failure can still be raised as a business
    // error; its cause goes to the log.
    source = OpenCast(path, gzip);
  } catch (const std::exception& e) {
    global::Log->Error(e.what());
    biz::RaiseBizErr("录像文件不存在");
  }
  rc.noRes = true;
  g.SetHeader("Content-Type", "application/x-asciicast");
  // The same URL yields gzip or plain text depending on this request header, so caches must keep
  // the two apart.
  g.SetHeader("Vary", "Accept-Encoding");
  if (gzip) g.SetHeader("Content-Encoding", "gzip");
  if (g.Query("download") == "1")
    g.SetHeader("Content-Disposition", "attachment; filename=\"" + std::to_string(id) + ".cast\"");
  g.Status(200);
  g.Res().Source = std::move(source);
}

void TerminalSession::Kill(ctx::ReqCtx& rc) {
  const auto id = sessionId(*rc.HttpCtx);
  // Recorded first, so the id is on the context even when Kill throws.
  rc.ReqParam = id;
  App->Kill(id, rc.Account()->Username);
}

void TerminalSession::Watch(httpx::HttpCtx& g) {
  const auto ws = g.UpgradeWebSocket(WsUpgrader);
  if (!ws) return;
  // Who watched which terminal goes to the operation log like a logged route.
  auto rc = ctx::NewReqCtx(g);
  rc.WithLog(watchLog);
  // Set by hand because this route makes its own request context.
  rc.started = std::chrono::steady_clock::now();
  try {
    rc.LoginAccount = ctx::PermittedAccount(g, watchPermission);
    if (!rc.LoginAccount) throw biz::NewBizErr("没有权限");
    const auto id = sessionId(g);
    rc.ReqParam = id;
    auto rec = App->Live(id);
    // On success the socket stays open for the watch; CloseHard below serves the failures only.
    // Either way LogHandler is called once.
    application::WatchTerminal(ws, rec);
    ctx::LogHandler(rc);
    return;
  } catch (const biz::BizError& e) {
    // Captured inside the handler, where the exception is still current, because the log entry is
    // written after the catch block has ended.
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
