#pragma once
// The one business error and the assertions that raise it.
#include <cstdint>
#include <exception>
#include <string>

namespace biz {

class BizError : public std::exception {
 public:
  BizError(std::int16_t code, std::string msg) : code_(code), err_(std::move(msg)) {}
  std::int16_t Code() const noexcept { return code_; }
  const std::string& Error() const noexcept { return err_; }
  const char* what() const noexcept override { return err_.c_str(); }
  /// A short English text telling why, beside the message (for example
  /// "connection refused"); answered as the envelope's data {"cause": ...}.
  /// Empty for most errors, whose data stays null.
  const std::string& Cause() const noexcept { return cause_; }
  BizError&& WithCause(std::string cause) && {
    cause_ = std::move(cause);
    return std::move(*this);
  }

 private:
  std::int16_t code_;
  std::string err_;
  std::string cause_;
};

BizError NewBizErr(std::string msg);
BizError NewBizErrCode(std::int16_t code, std::string msg);

}  // namespace biz
