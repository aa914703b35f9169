#pragma once
// Assertion operations: a failed check aborts the request with a BizError.
//
// Errors are passed as std::exception_ptr (empty means "no error") or as an
// error text (empty means "no error"); every caller passes its message ready
// formatted.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace biz {

/// The text of a caught error: what() of a std::exception, or the bare text.
std::string ErrorText(const std::exception_ptr& err);

/// Logs msg + ": " + the error's text on the program logger, then raises msg.
void ErrIsNil(const std::exception_ptr& err, const std::string& msg);
void ErrIsNil(const std::string& errText, const std::string& msg);
/// Raises msg with its one "%s" filled by the error's text; nothing is logged.
void ErrIsNilAppendErr(const std::exception_ptr& err, const std::string& msg);
void ErrIsNilAppendErr(const std::string& errText, const std::string& msg);
void IsTrue(bool exp, const std::string& msg);
void NotEmpty(std::string_view str, const std::string& msg);

template <class P>
void NotNil(const P& data, const std::string& msg);

void RaiseBizErr(const std::string& msg);

template <class P>
void NotNil(const P& data, const std::string& msg) {
  if (!data) RaiseBizErr(msg);
}

/// Raises msg unless the two values have the same type and are equal.
template <class A, class B>
void IsEquals(const A& a, const B& b, const std::string& msg) {
  if constexpr (std::is_same_v<A, B>) {
    if (a == b) return;
  }
  RaiseBizErr(msg);
}

}  // namespace biz
