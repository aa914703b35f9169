/*
 * Turns request input into typed values and results into JSON answers. The readers raise an error
 * on bad input, and ErrorRes turns a thrown error into the answer, so handlers need no error paths
 * of their own. Answers are written with status 200 even for errors, unless FailBinding has fixed
 * 400 before; the outcome is the code in the envelope, which is also kept in ResultCode.
 */
#include "base/httpx/request.hpp"

#include "base/biz/assert.hpp"
#include "base/biz/biz_error.hpp"
#include "base/global/global.hpp"
#include "base/logger/logger.hpp"
#include "base/utils/str_utils.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <optional>

namespace httpx {

namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

void WriteResult(HttpCtx& g, const model::Result& r) {
  g.Write(200, kJsonType, r.ToJson());
  g.Res().ResultCode = r.Code;
}

// Answers up to this size go out whole, with their length, in one write;
// longer ones are streamed.
constexpr std::size_t kWholeAnswerBytes = 256 * 1024;

class ChunkedSource : public BodySource {
 public:
  // size_ must stay declared before text_: members are initialised in that order, and the second
  // one moves text away. It keeps the full length while Read takes the text from the front.
  explicit ChunkedSource(utils::ChunkedText text) : size_(text.Size()), text_(std::move(text)) {}
  std::optional<std::uint64_t> Size() const override { return size_; }
  std::size_t Read(char* out, std::size_t n) override { return text_.ReadFront(out, n); }

 private:
  const std::uint64_t size_;
  utils::ChunkedText text_;
};

}  // namespace

void FailBinding(HttpCtx& g, const std::string& text) {
  // Set and locked before the throw, because the error answer that WriteResult writes later passes
  // 200.
  g.Status(400);
  g.LockStatus();
  throw biz::NewBizErr(text);
}

boost::json::value ParseJsonBody(HttpCtx& g) {
  const auto& body = g.Req().Body;
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) FailBinding(g, "EOF");
  boost::system::error_code ec;
  auto jv = boost::json::parse(body, ec);
  if (ec) FailBinding(g, "invalid JSON: " + ec.message());
  return jv;
}

long long QueryInt(const HttpCtx& g, std::string_view qm, long long defaultInt) {
  const auto [text, present] = g.GetQuery(qm);
  if (!present || text.empty()) return defaultInt;
  const auto v = utils::ParseInt(text);
  if (!v)
    biz::ErrIsNil("strconv.Atoi: parsing \"" + text + "\": invalid syntax", "query param not int");
  return *v;
}

long long PathParamInt(const HttpCtx& g, std::string_view pm, long long min, long long max) {
  // Zero stands for unreadable text as well, so both end in the same error below.
  const auto v = utils::ParseInt(g.Param(pm)).value_or(0);
  biz::IsTrue(v != 0 && v >= min && v <= max, std::string(pm) + "不存在");
  return v;
}

model::PageParam GetPageParam(const HttpCtx& g) {
  return model::PageParam{QueryInt(g, "pageNum", 1), QueryInt(g, "pageSize", 10)};
}

model::Time QueryTime(const HttpCtx& g, std::string_view qm) {
  const auto text = g.Query(qm);
  if (text.empty()) return std::nullopt;
  const auto t = utils::ParseTime(text);
  biz::IsTrue(t.has_value(), std::string(qm) + "格式错误");
  return t;
}

void SuccessRes(HttpCtx& g, const boost::json::value& data) {
  g.Write(200, kJsonType, model::SuccessJson(data));
  g.Res().ResultCode = 200;
}

void SuccessRes(HttpCtx& g, utils::ChunkedText data) {
  data.Prepend(model::kSuccessPrefix);
  data.Append("}");
  // The size includes the envelope: 262144 bytes in all still go out whole, one more is streamed.
  if (data.Size() <= kWholeAnswerBytes) {
    g.Write(200, kJsonType, data.Str());
  } else {
    g.Write(200, kJsonType, std::make_shared<ChunkedSource>(std::move(data)));
  }
  g.Res().ResultCode = 200;
}

void ErrorRes(HttpCtx& g, const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const biz::BizError& e) {
    auto r = model::Error(e.Code(), e.Error());
    if (!e.DataJson().empty()) r.Data = boost::json::parse(e.DataJson());
    if (!e.Cause().empty()) {
      // The cause needs an object to sit in, so data of another kind gives way: `[1]` with the
      // cause x becomes `{"cause":"x"}`.
      if (!r.Data.is_object()) r.Data = boost::json::object{};
      r.Data.as_object()["cause"] = e.Cause();
    }
    WriteResult(g, r);
  } catch (const std::exception& e) {
    // The text of an error that is not a business error goes to the log; the client gets the
    // general server error instead.
    global::Log->Error(e.what());
    WriteResult(g, model::ServerError());
  } catch (const std::string& s) {
    global::Log->Error(s);
    WriteResult(g, model::ServerError());
  } catch (const char* s) {
    global::Log->Error(s);
    WriteResult(g, model::ServerError());
  } catch (...) {
    global::Log->Error("request aborted with a value that is not an error");
  }
}

}  // namespace httpx
