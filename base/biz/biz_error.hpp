#pragma once
// The one business error and the assertions that raise it.
#include <cstdint>
#include <exception>
#include <string>

namespace biz {

class BizError : public std::exception {
 public:
  BizError(std::int16_t code, std::string msg) : code_(code), err_(std::move(msg)) {}
  /// dataJson: the JSON text the error's envelope carries as data (empty:
  /// null), for failures that come with what the client needs to see.
  BizError(std::int16_t code, std::string msg, std::string dataJson)
      : code_(code), err_(std::move(msg)), dataJson_(std::move(dataJson)) {}
  std::int16_t Code() const noexcept { return code_; }
  const std::string& Error() const noexcept { return err_; }
  const std::string& DataJson() const noexcept { return dataJson_; }
  const char* what() const noexcept override { return err_.c_str(); }
  /// A short English text telling why, beside the message (for example
  /// "connection refused"); answered as the member "cause" of the envelope's
  /// data. Empty for most errors.
  const std::string& Cause() const noexcept { return cause_; }
  BizError&& WithCause(std::string cause) && {
    cause_ = std::move(cause);
    return std::move(*this);
  }

 private:
  std::int16_t code_;
  std::string err_;
  std::string dataJson_;
  std::string cause_;
};

BizError NewBizErr(std::string msg);
BizError NewBizErrCode(std::int16_t code, std::string msg);

}  // namespace biz
