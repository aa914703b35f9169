// The console with a few test-only routes under /api/test, for exercising the
// request runner, the envelope and the operation log over real HTTP.
#include "base/biz/assert.hpp"
#include "base/ctx/permission_handler.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/ctx/token.hpp"
#include "base/httpx/http_ctx.hpp"
#include "base/global/global.hpp"
#include "base/httpx/request.hpp"
#include "base/model/db.hpp"
#include "base/model/sql_value.hpp"
#include "base/utils/json.hpp"
#include "server/initialize/app.hpp"

#include <boost/describe.hpp>

#include <stdexcept>
#include <thread>

namespace {

struct BindForm {
  std::string Username;
  std::string Password;
  int Age = 0;
  std::vector<std::uint64_t> Ids;
};
BOOST_DESCRIBE_STRUCT(BindForm, (), (Username, Password, Age, Ids))

struct CodesForm {
  std::uint64_t Id = 0;
  std::string Username;
  std::vector<std::string> Codes;
};
BOOST_DESCRIBE_STRUCT(CodesForm, (), (Id, Username, Codes))

void Routes(const httpx::RouterGroup& api) {
  const auto test = api.Group("test");
  auto route = [&](const char* method, const char* path, std::function<void(ctx::ReqCtx&)> fn,
                   std::shared_ptr<const ctx::LogInfo> log = nullptr,
                   std::shared_ptr<const ctx::Permission> perm = nullptr, bool open = false) {
    test.Handle(method, path, [fn, log, perm, open](httpx::HttpCtx& g) {
      auto rc = ctx::NewReqCtx(g);
      if (open) rc.WithNeedToken(false);
      if (log) rc.WithLog(log);
      if (perm) rc.WithRequiredPermission(perm);
      rc.Handle(fn);
    });
  };
  const bool open = true;
  route("GET", "list", [](ctx::ReqCtx& rc) { rc.ResData = boost::json::array{1, 2, 3}; }, nullptr, nullptr, open);
  route("GET", "null", [](ctx::ReqCtx&) {}, nullptr, nullptr, open);
  route("GET", "biz", [](ctx::ReqCtx& rc) {
    rc.ResData = "partial";
    biz::IsTrue(false, "名称不能为空");
  }, ctx::NewLogInfo("测试业务错误"), nullptr, open);
  route("GET", "fail", [](ctx::ReqCtx&) { throw std::runtime_error("disk on fire"); },
        ctx::NewLogInfo("测试意外错误"), nullptr, open);
  route("GET", "text", [](ctx::ReqCtx&) { throw std::string("bare text failure"); }, nullptr, nullptr, open);
  route("GET", "other", [](ctx::ReqCtx&) { throw 42; }, nullptr, nullptr, open);
  route("POST", "bind", [](ctx::ReqCtx& rc) {
    BindForm f;
    httpx::BindJsonAndValid(*rc.HttpCtx, f);
    rc.ReqParam = boost::json::value(f.Username);
    rc.ResData = boost::json::object{{"username", f.Username}, {"age", f.Age}, {"ids", utils::ToJson(f.Ids)}};
  }, ctx::NewLogInfo("测试绑定"), nullptr, open);
  route("GET", "page", [](ctx::ReqCtx& rc) {
    const auto p = httpx::GetPageParam(*rc.HttpCtx);
    rc.ResData = utils::ToJson(p);
  }, nullptr, nullptr, open);
  route("GET", "path/:id", [](ctx::ReqCtx& rc) { rc.ResData = httpx::PathParamInt(*rc.HttpCtx, "id"); },
        nullptr, nullptr, open);
  route("GET", "download", [](ctx::ReqCtx& rc) { rc.Download("file body", "my report.txt"); }, nullptr, nullptr,
        open);
  route("GET", "sleep", [](ctx::ReqCtx& rc) {
    std::this_thread::sleep_for(std::chrono::milliseconds(httpx::QueryInt(*rc.HttpCtx, "ms", 1000)));
    rc.ResData = "slept";
  }, nullptr, nullptr, open);
  route("GET", "query", [](ctx::ReqCtx& rc) {
    boost::json::array pairs;
    for (const auto& [k, v] : rc.HttpCtx->Req().Query) pairs.push_back(boost::json::array{boost::json::string(k), boost::json::string(v)});
    rc.ResData = std::move(pairs);
  }, nullptr, nullptr, open);
  route("GET", "db", [](ctx::ReqCtx& rc) {
    const auto rs = global::Db->Query("SELECT COUNT(*) AS n FROM t_account");
    rc.ResData = model::detail::SqlToInt(rs.Rows.at(0).at(0), "n");
  }, nullptr, nullptr, open);
  // Stores permission codes for an account and hands out its token.
  route("POST", "codes", [](ctx::ReqCtx& rc) {
    CodesForm f;
    httpx::BindJsonAndValid(*rc.HttpCtx, f);
    ctx::SavePermissionCodes(f.Id, f.Codes);
    rc.ResData = ctx::CreateToken(f.Id, f.Username);
  }, nullptr, nullptr, open);
  route("GET", "coded", [](ctx::ReqCtx& rc) {
    rc.ReqParam = boost::json::object{{"machineId", 7}};
    rc.ResData = utils::ToJson(*rc.LoginAccount);
  }, ctx::NewLogInfo("测试权限码"), ctx::NewPermission("test:run"));
  route("GET", "token", [](ctx::ReqCtx& rc) { rc.ResData = utils::ToJson(*rc.LoginAccount); },
        ctx::NewLogInfo("测试令牌"));
}

}  // namespace

int main(int argc, char** argv) { return initialize::RunApp(argc, argv, Routes); }
