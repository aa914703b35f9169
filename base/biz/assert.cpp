/*
 * Turns failed checks into a thrown business error. The checks raise through RaiseBizErr, and the
 * exception_ptr overloads first reduce the error to text, then hand it to the string overloads.
 */
#include "base/biz/assert.hpp"

#include "base/biz/biz_error.hpp"
#include "base/global/global.hpp"
#include "base/logger/logger.hpp"


namespace biz {

std::string ErrorText(const std::exception_ptr& err) {
  if (!err) return {};
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown error";
  }
}

void RaiseBizErr(const std::string& msg) { throw NewBizErr(msg); }

void ErrIsNil(const std::string& errText, const std::string& msg) {
  if (errText.empty()) return;
  global::Log->Error(msg + ": " + errText);
  RaiseBizErr(msg);
}

void ErrIsNil(const std::exception_ptr& err, const std::string& msg) {
  if (!err) return;
  const auto text = ErrorText(err);
  // An exception with an empty text would look like "no error" to the string overload, so a fixed
  // word stands in.
  ErrIsNil(text.empty() ? std::string("error") : text, msg);
}

void ErrIsNilAppendErr(const std::string& errText, const std::string& msg) {
  if (errText.empty()) return;
  std::string m = msg;
  // Only the first "%s" is filled: "read: %s" with "timeout" gives "read: timeout". A message
  // without one is raised unchanged.
  if (const auto p = m.find("%s"); p != std::string::npos) m.replace(p, 2, errText);
  RaiseBizErr(m);
}

void ErrIsNilAppendErr(const std::exception_ptr& err, const std::string& msg) {
  if (err) ErrIsNilAppendErr(ErrorText(err), msg);
}

void IsTrue(bool exp, const std::string& msg) {
  if (!exp) RaiseBizErr(msg);
}

void NotEmpty(std::string_view str, const std::string& msg) {
  if (str.empty()) RaiseBizErr(msg);
}

}  // namespace biz
