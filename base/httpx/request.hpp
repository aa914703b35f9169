#pragma once
// Reading requests and writing answers.
#include "base/httpx/http_ctx.hpp"
#include "base/model/model.hpp"
#include "base/model/result.hpp"
#include "base/utils/chunked_text.hpp"
#include "base/utils/json.hpp"

#include <exception>
#include <limits>
#include <string>
#include <string_view>

namespace httpx {

/// Parses the body as JSON; on failure writes status 400 at once and raises
/// the decoder's text as a business error ("EOF" for an empty body).
boost::json::value ParseJsonBody(HttpCtx& g);
[[noreturn]] void FailBinding(HttpCtx& g, const std::string& text);

/// Decodes the body into the record data (exact key first, else ignoring case).
template <class T>
void BindJsonAndValid(HttpCtx& g, T& data) {
  const auto jv = ParseJsonBody(g);
  try {
    utils::FromJson(jv, data);
  } catch (const std::exception& e) {
    FailBinding(g, e.what());
  }
}

/// The query parameter as an integer; defaultInt when absent or empty.
long long QueryInt(const HttpCtx& g, std::string_view qm, long long defaultInt);
/// The path parameter as a non-zero integer within [min, max]; raises
/// "<pm>不存在" otherwise (a number outside the range counts as no number).
long long PathParamInt(const HttpCtx& g, std::string_view pm,
                       long long min = std::numeric_limits<long long>::min(),
                       long long max = std::numeric_limits<long long>::max());
/// The path parameter read at the width of Int (the member it is stored in).
template <class Int>
Int PathParamInt(const HttpCtx& g, std::string_view pm) {
  return static_cast<Int>(PathParamInt(g, pm, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max()));
}
model::PageParam GetPageParam(const HttpCtx& g);
/// The query parameter as an RFC 3339 time; nothing when absent or empty,
/// "<qm>格式错误" when it is no such time.
model::Time QueryTime(const HttpCtx& g, std::string_view qm);

void SuccessRes(HttpCtx& g, const boost::json::value& data);
/// The success envelope around data, which is already JSON text: a short
/// answer is sent whole in one write, a long one piece by piece as the
/// client takes it, each piece let go once sent.
void SuccessRes(HttpCtx& g, utils::ChunkedText data);
/// Answers the value that aborted a request.
void ErrorRes(HttpCtx& g, const std::exception_ptr& err);

}  // namespace httpx
