/*
 * Builds the answer envelopes, either as a Result encoded later or directly as text around data
 * that is already at hand.
 */
#include "base/model/result.hpp"

#include "base/utils/json.hpp"

#include <cstdio>
#include <exception>

namespace model {

// An encoding failure is printed and becomes the empty text, so callers see no exception.
std::string Result::ToJson() const {
  try {
    return utils::ToJsonText(*this);
  } catch (const std::exception&) {
    std::puts("data转json错误");
    return {};
  }
}

Result Success(boost::json::value data) { return Result{200, "success", std::move(data)}; }

std::string SuccessJson(const boost::json::value& data) {
  std::string text(kSuccessPrefix);
  utils::AppendJson(text, data);
  text += '}';
  return text;
}

utils::ChunkedText PageJson::Text() && {
  utils::ChunkedText text;
  text.Append(R"({"total":)" + std::to_string(Total) + R"(,"list":)");
  // The list is moved out, which is why Text() needs an expiring page.
  text.Append(std::move(List));
  text.Append("}");
  return text;
}

Result Error(std::int16_t code, std::string msg) { return Result{code, std::move(msg), nullptr}; }

Result ServerError() { return Error(500, "server error"); }

}  // namespace model
