#pragma once
// The envelope of every JSON answer, and the paging records.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>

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

struct PageResult {
  std::int64_t Total = 0;
  boost::json::value List;
};
BOOST_DESCRIBE_STRUCT(PageResult, (), (Total, List))

}  // namespace model
