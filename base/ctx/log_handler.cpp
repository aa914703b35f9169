/*
 * Turns a finished request into one operation-log entry and, when a sink is set, a record of the
 * same request. LogHandler gathers the fields, serializes the parameters once for both outputs,
 * and writes at level Error or Info depending on rc.Err. Long texts are cut in the value tree
 * before serializing, so the cut does not break the JSON syntax. The logger and the sink are
 * globals without a lock, so both must be set before requests run.
 */
#include "base/ctx/log_handler.hpp"

#include "base/biz/biz_error.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/httpx/client_address.hpp"
#include "base/httpx/http_ctx.hpp"
#include "base/logger/logger.hpp"
#include "base/logger/stack_dump.hpp"
#include "base/utils/json_text.hpp"
#include "base/utils/struct_utils.hpp"

#include <fmt/format.h>

#include <chrono>
#include <tuple>
#include <utility>

namespace ctx {

namespace {

// Made during static initialization, so that logging does not depend on InitOperationLogger, which
// replaces this logger.
std::shared_ptr<logger::Logger> operationLog = logger::NewOperationLogger();
OperationSink sink;

// Each logged text is cut to this many bytes, followed by "...(N bytes)", so
// that no parameter can make a line of any size.
constexpr std::size_t kParamLimit = 2048;

// Needs s longer than kParamLimit, since it reads the byte at the limit. With a three-byte
// character at offsets 2046 to 2048, n steps back from 2048 to 2046 and the whole character is
// left out. The suffix gives the size before the cut.
std::string CutText(std::string_view s) {
  std::size_t n = kParamLimit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // not inside a UTF-8 sequence
  return std::string(s.substr(0, n)) + "...(" + std::to_string(s.size()) + " bytes)";
}

// Searches without copying, so that CutLongTexts rebuilds the tree only when something is over the
// limit. Both must test the same things, strings and object keys; a kind tested only there would
// be logged uncut.
bool HasLongText(const boost::json::value& v) {
  if (const auto* s = v.if_string()) return s->size() > kParamLimit;
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a)
      if (HasLongText(e)) return true;
  } else if (const auto* o = v.if_object()) {
    for (const auto& kv : *o)
      if (kv.key().size() > kParamLimit || HasLongText(kv.value())) return true;
  }
  return false;
}

boost::json::value CutLongTexts(const boost::json::value& v) {
  if (const auto* s = v.if_string()) return s->size() > kParamLimit ? boost::json::value(CutText(*s)) : v;
  if (const auto* a = v.if_array()) {
    boost::json::array out;
    for (const auto& e : *a) out.push_back(CutLongTexts(e));
    return out;
  }
  if (const auto* o = v.if_object()) {
    boost::json::object out;
    for (const auto& kv : *o) {
      const std::string_view key = kv.key();
      out[key.size() > kParamLimit ? CutText(key) : std::string(key)] = CutLongTexts(kv.value());
    }
    return out;
  }
  return v;
}

// A failure to cut or serialize gives an empty text, so it costs the entry its parameters and not
// the entry itself.
std::string Json(const boost::json::value& v) {
  try {
    return utils::Serialize(HasLongText(v) ? CutLongTexts(v) : v);
  } catch (...) {
    return {};
  }
}

/// The result code and message of a failure, as the client was answered
/// (a business error) or as the line names it (any other failure).
std::pair<int, std::string> ErrorResult(const std::exception_ptr& err) {
  // Rethrowing gives access to the type behind the pointer. BizError stands first so that its own
  // code is kept and no broader clause turns it into 500.
  try {
    std::rethrow_exception(err);
  } catch (const biz::BizError& e) {
    return {e.Code(), e.Error()};
  } catch (const std::exception& e) {
    return {500, e.what()};
  } catch (const std::string& s) {
    return {500, s};
  } catch (const char* s) {
    return {500, s};
  } catch (...) {
    return {500, "server error"};
  }
}

void Record(const ReqCtx& rc, const std::string& params) {
  OperationRecord r;
  r.Time = std::chrono::system_clock::now();
  if (rc.LoginAccount) {
    r.AccountId = rc.LoginAccount->Id;
    r.AccountName = rc.LoginAccount->Username;
  }
  const auto& req = rc.HttpCtx->Req();
  r.ClientAddr = httpx::ClientAddress(req);
  r.Method = req.Method;
  r.Route = req.Path;
  r.Description = rc.LogInfo->Description;
  r.Params = params;
  if (rc.Err) {
    std::tie(r.ResultCode, r.ResultMsg) = ErrorResult(rc.Err);
    r.DurationMs = rc.Elapsed();
  } else {
    r.ResultMsg = "success";
    r.DurationMs = rc.timed;
  }
  sink(std::move(r));
}

// A business error adds only its code and message; the other known types add a stack dump too. An
// exception of unknown type adds nothing to the line, although ErrorResult records it as 500,
// "server error".
std::string ErrorPart(const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const biz::BizError& e) {
    return fmt::format("\n<-e errCode: {}, errMsg: {}", e.Code(), e.Error());
  } catch (const std::exception& e) {
    return fmt::format("\n<-e errMsg: {}\n{}", e.what(), logger::StackDump());
  } catch (const std::string& s) {
    return fmt::format("\n<-e errMsg: {}\n{}", s, logger::StackDump());
  } catch (const char* s) {
    return fmt::format("\n<-e errMsg: {}\n{}", s, logger::StackDump());
  } catch (...) {
    return {};
  }
}

}  // namespace

void InitOperationLogger(int fd) { operationLog = logger::NewOperationLogger(fd); }

void UseOperationSink(OperationSink s) { sink = std::move(s); }

std::shared_ptr<logger::Logger> OperationLogger() { return operationLog; }

std::exception_ptr LogHandler(ReqCtx& rc) {
  if (!rc.LogInfo) return nullptr;
  logger::Fields fields;
  const auto& req = rc.HttpCtx->Req();
  if (operationLog->Json()) {
    // Members a log shipper can index; the line format keeps its own fields.
    if (rc.LoginAccount) {
      fields.emplace_back("uid", std::to_string(rc.LoginAccount->Id));
      fields.emplace_back("user", rc.LoginAccount->Username);
    }
    fields.emplace_back("method", req.Method);
    fields.emplace_back("route", req.Path);
    fields.emplace_back("client", httpx::ClientAddress(req));
    fields.emplace_back("duration_ms", std::to_string(rc.timed));
  } else {
    if (rc.LoginAccount) {
      fields.emplace_back("uid", std::to_string(rc.LoginAccount->Id));
      fields.emplace_back("uname", rc.LoginAccount->Username);
    }
    // The line format uses the method as the field's name and the path as its value, so one field
    // holds both.
    fields.emplace_back(req.Method, req.Path);
  }

  std::string msg = rc.LogInfo->Description;
  if (!rc.Err) msg += fmt::format(" ->{}ms", rc.timed);
  const bool hasParams = !utils::IsBlank(rc.ReqParam);
  const auto params = hasParams ? Json(rc.ReqParam) : std::string();
  if (hasParams) msg += "\n--> " + params;
  if (sink) Record(rc, params);
  if (rc.Err) {
    msg += ErrorPart(rc.Err);
    operationLog->Log(logger::Level::Error, std::move(msg), std::move(fields));
  } else {
    // The response is written only after a success and only when the route asks for it; the record
    // has no member for it.
    if (rc.LogInfo->LogResp && !utils::IsBlank(rc.ResData)) msg += "\n<-- " + Json(rc.ResData);
    operationLog->Log(logger::Level::Info, std::move(msg), std::move(fields));
  }
  return nullptr;
}

}  // namespace ctx
