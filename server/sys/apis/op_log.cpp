#include "server/sys/apis/op_log.hpp"

#include "base/biz/assert.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/httpx/request.hpp"
#include "base/utils/json.hpp"
#include "server/sys/application/op_log_app.hpp"

#include <algorithm>

namespace apis {

namespace {

// Entries one page may hold: a page of the whole log would be as large as the table.
constexpr std::int64_t kMaxPageSize = 500;

}  // namespace

void OpLog::Logs(ctx::ReqCtx& rc) {
  const auto& g = *rc.HttpCtx;
  entity::OpLogFilter filter;
  filter.Account = g.Query("account");
  filter.Text = g.Query("text");
  filter.Result = g.Query("result");
  biz::IsTrue(filter.Result.empty() || filter.Result == "ok" || filter.Result == "failed", "result只能是ok或failed");
  filter.Start = httpx::QueryTime(g, "startTime");
  filter.End = httpx::QueryTime(g, "endTime");
  auto page = httpx::GetPageParam(g);
  page.PageSize = std::clamp<std::int64_t>(page.PageSize, 1, kMaxPageSize);
  rc.ResData = utils::ToJson(OpLogApp->GetPage(filter, page));
}

}  // namespace apis
