/*
 * Carries one API request through the before-interceptors, the business function, the answer and
 * the after-interceptors. The two interceptor lists are shared by all requests and have no lock,
 * so registration has to be finished before the first request is served. Whatever throws on the
 * way to the answer, a refusal included, leads to an error answer, and the after-interceptors
 * still run.
 */
#include "base/ctx/req_ctx.hpp"

#include "base/global/global.hpp"
#include "base/httpx/content_disposition.hpp"
#include "base/httpx/http_ctx.hpp"
#include "base/httpx/request.hpp"
#include "base/logger/logger.hpp"

#include <boost/json/parse.hpp>

#include <chrono>
#include <stdexcept>

namespace ctx {

namespace {

std::vector<HandlerInterceptorFunc> beforeHandlers;
std::vector<HandlerInterceptorFunc> afterHandlers;

}  // namespace

std::shared_ptr<const Permission> NewPermission(std::string code) {
  return std::make_shared<const Permission>(Permission{true, std::move(code)});
}

std::shared_ptr<const ctx::LogInfo> NewLogInfo(std::string description) {
  return std::make_shared<const ctx::LogInfo>(ctx::LogInfo{false, std::move(description)});
}

ReqCtx NewReqCtx(httpx::HttpCtx& g) { return ReqCtx(&g); }

ReqCtx& ReqCtx::WithLog(std::shared_ptr<const ctx::LogInfo> li) {
  LogInfo = std::move(li);
  return *this;
}

ReqCtx& ReqCtx::WithRequiredPermission(std::shared_ptr<const Permission> permission) {
  RequiredPermission = std::move(permission);
  return *this;
}

// Replaces the whole permission, so a code set earlier is lost; NewRouteCtx therefore calls this
// before WithRequiredPermission.
ReqCtx& ReqCtx::WithNeedToken(bool needToken) {
  RequiredPermission = std::make_shared<const Permission>(Permission{needToken, ""});
  return *this;
}

void ReqCtx::Download(std::shared_ptr<httpx::BodySource> source, const std::string& filename) {
  // Keeps Handle from writing a success envelope over this answer; a later throw in the handler
  // still leads to ErrorRes.
  noRes = true;
  auto& g = *HttpCtx;
  g.SetHeader("Content-Disposition", httpx::AttachmentDisposition(filename));
  g.SetHeader("Content-Type", "application/octet-stream");
  g.Status(200);
  g.Res().Source = std::move(source);
}

void UseBeforeHandlerInterceptor(HandlerInterceptorFunc b) { beforeHandlers.push_back(std::move(b)); }

void UseAfterHandlerInterceptor(HandlerInterceptorFunc b) { afterHandlers.push_back(std::move(b)); }

const std::vector<HandlerInterceptorFunc>& BeforeHandlers() { return beforeHandlers; }

const std::vector<HandlerInterceptorFunc>& AfterHandlers() { return afterHandlers; }

std::exception_ptr ApplyHandlerInterceptor(const std::vector<HandlerInterceptorFunc>& his, ReqCtx& rc) {
  for (const auto& h : his)
    if (auto err = h(rc)) return err;
  return nullptr;
}

// Route calls this on a context of its own and Handle runs the same interceptors again, so they
// must bear running twice for one request; a throw counts as a refusal.
bool Admitted(ReqCtx& rc) {
  try {
    return ApplyHandlerInterceptor(beforeHandlers, rc) == nullptr;
  } catch (...) {
    return false;
  }
}

std::int64_t ReqCtx::Elapsed() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

void ReqCtx::Handle(const std::function<void(ReqCtx&)>& handler) {
  if (HttpCtx == nullptr) throw std::logic_error("ReqCtx without an HTTP context");
  started = std::chrono::steady_clock::now();
  ReqParam = 0;
  ResData = nullptr;
  std::exception_ptr abort;
  try {
    // Rethrown so that a returned error takes the same path as a thrown one and the handler is
    // skipped.
    if (auto err = ApplyHandlerInterceptor(beforeHandlers, *this)) std::rethrow_exception(err);
    const auto begin = std::chrono::steady_clock::now();
    handler(*this);
    timed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    if (!noRes && ResJson.Empty()) {
      httpx::SuccessRes(*HttpCtx, ResData);
    } else if (!noRes) {
      // The operation log shows the data as a value; the text itself goes out.
      if (LogInfo != nullptr && LogInfo->LogResp) ResData = boost::json::parse(ResJson.Str());
      // The move gives the text away, so the log's copy has to be parsed before it.
      httpx::SuccessRes(*HttpCtx, std::move(ResJson));
    }
  } catch (...) {
    abort = std::current_exception();
    // Zero also when the handler finished but writing its answer threw.
    timed = 0;
  }
  if (abort) {
    // Set before the after-interceptors run, so that they can see the failure.
    Err = abort;
    try {
      httpx::ErrorRes(*HttpCtx, abort);
    } catch (...) {
      global::Log->Error("writing the error answer failed");
    }
  }
  try {
    ApplyHandlerInterceptor(afterHandlers, *this);
  } catch (const std::exception& e) {
    global::Log->Error(std::string("after-interceptor failed: ") + e.what());
  } catch (...) {
    global::Log->Error("after-interceptor failed");
  }
}

}  // namespace ctx
