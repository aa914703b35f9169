#pragma once
// The envelope of every JSON answer, and the paging records.
#include "base/utils/chunked_text.hpp"

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace model {

struct Result {
  std::int16_t Code = 200;
  std::string Msg;
  boost::json::value Data;

  bool IsSuccess() const { return Code == 200; }
  /// The envelope as JSON text; the empty text when encoding fails.
  std::string ToJson() const;
};
BOOST_DESCRIBE_STRUCT(Result, (), (Code, Msg, Data))

/// The text of a success envelope before its data; the envelope ends with "}".
inline constexpr std::string_view kSuccessPrefix = R"({"code":200,"msg":"success","data":)";

Result Success(boost::json::value data = nullptr);
/// The text of Success(data).ToJson(), written around the data's own text
/// instead of a copy of the data.
std::string SuccessJson(const boost::json::value& data);
Result Error(std::int16_t code, std::string msg);
Result ServerError();

struct PageParam {
  std::int64_t PageNum = 1;
  std::int64_t PageSize = 10;
};
BOOST_DESCRIBE_STRUCT(PageParam, (), (PageNum, PageSize))

/// A text that one of the named columns must contain (case as the column's
/// collation compares); an empty text matches every row. The columns come
/// from code, never from a request.
struct Match {
  std::vector<std::string> Columns;
  std::string Text;
};

struct PageResult {
  std::int64_t Total = 0;
  boost::json::value List;
};
BOOST_DESCRIBE_STRUCT(PageResult, (), (Total, List))

/// A page whose list is already JSON text: the large answers are written as
/// their rows are read instead of being built as values.
struct PageJson {
  std::int64_t Total = 0;
  utils::ChunkedText List;

  /// The text of the PageResult with the same total and list.
  utils::ChunkedText Text() &&;
};

}  // namespace model
