#pragma once
// Writes of the services: a failed statement answers a business error instead
// of passing for success.
#include "base/biz/assert.hpp"
#include "base/biz/biz_error.hpp"

#include <exception>
#include <string>

namespace application {

/// Runs write(); a failure other than a business error is logged with its
/// text and raised as the business error msg.
template <class F>
void MustWrite(const std::string& msg, F&& write) {
  try {
    write();
  } catch (const biz::BizError&) {
    throw;
  } catch (...) {
    biz::ErrIsNil(std::current_exception(), msg);
    throw;
  }
}

}  // namespace application
