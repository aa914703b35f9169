#pragma once
// The per-request context and the runner every API route goes through.
#include "base/ctx/log_info.hpp"
#include "base/ctx/permission.hpp"
#include "base/model/model.hpp"
#include "base/utils/chunked_text.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace httpx {
class BodySource;
class HttpCtx;
}  // namespace httpx

namespace ctx {

class ReqCtx;

/// An interceptor returns an error to stop the request, or nothing.
using HandlerInterceptorFunc = std::function<std::exception_ptr(ReqCtx&)>;

class ReqCtx {
 public:
  explicit ReqCtx(httpx::HttpCtx* g) : HttpCtx(g) {}

  httpx::HttpCtx* HttpCtx = nullptr;
  std::shared_ptr<const Permission> RequiredPermission;  // null: a valid token and nothing more
  std::optional<model::LoginAccount> LoginAccount;
  std::shared_ptr<const ctx::LogInfo> LogInfo;  // null: not logged
  boost::json::value ReqParam;                  // what the operation log shows as parameters
  boost::json::value ResData;                   // data of the success envelope
  utils::ChunkedText ResJson;                   // when not empty: that data already as JSON text (large answers)
  std::exception_ptr Err;                       // what aborted the request
  std::int64_t timed = 0;                       // milliseconds the business function took
  bool noRes = false;                           // the business function answered by itself
  std::chrono::steady_clock::time_point started;  // when Handle began

  ReqCtx& WithLog(std::shared_ptr<const ctx::LogInfo> li);
  ReqCtx& WithRequiredPermission(std::shared_ptr<const Permission> permission);
  ReqCtx& WithNeedToken(bool needToken);

  /// Runs the before-interceptors, the business function and the answer, then
  /// the after-interceptors; never lets a failure escape.
  void Handle(const std::function<void(ReqCtx&)>& handler);
  /// Answers with the body read from source, as an attachment named
  /// filename (any name is safe in the header); no envelope follows.
  void Download(std::shared_ptr<httpx::BodySource> source, const std::string& filename);

  /// Milliseconds since Handle began (the interceptors and the answer included).
  std::int64_t Elapsed() const;

  /// The signed-in account, or null.
  const model::LoginAccount* Account() const { return LoginAccount ? &*LoginAccount : nullptr; }
};

ReqCtx NewReqCtx(httpx::HttpCtx& g);

void UseBeforeHandlerInterceptor(HandlerInterceptorFunc b);
void UseAfterHandlerInterceptor(HandlerInterceptorFunc b);
/// Whether the before-interceptors let the request through, judged on its
/// header alone (before its body is read).
bool Admitted(ReqCtx& rc);
/// Runs the interceptors in order; the first error stops the run and is returned.
std::exception_ptr ApplyHandlerInterceptor(const std::vector<HandlerInterceptorFunc>& his, ReqCtx& rc);
const std::vector<HandlerInterceptorFunc>& BeforeHandlers();
const std::vector<HandlerInterceptorFunc>& AfterHandlers();

}  // namespace ctx
