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

model::Time timeParam(const httpx::HttpCtx& g, std::string_view name, const char* refusal) {
  const auto text = g.Query(name);
  if (text.empty()) return std::nullopt;
  const auto t = utils::ParseTime(text);
  biz::IsTrue(t.has_value(), refusal);
  return t;
}

}  // namespace

void OpLog::Logs(ctx::ReqCtx& rc) {
  const auto& g = *rc.HttpCtx;
  entity::OpLogFilter filter;
  filter.Account = g.Query("account");
  filter.Text = g.Query("text");
  filter.Result = g.Query("result");
  biz::IsTrue(filter.Result.empty() || filter.Result == "ok" || filter.Result == "failed", "result只能是ok或failed");
  filter.Start = timeParam(g, "startTime", "startTime格式错误");
  filter.End = timeParam(g, "endTime", "endTime格式错误");
  auto page = httpx::GetPageParam(g);
  page.PageSize = std::clamp<std::int64_t>(page.PageSize, 1, kMaxPageSize);
  rc.ResData = utils::ToJson(OpLogApp->GetPage(filter, page));
}

}  // namespace apis
