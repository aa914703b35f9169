#pragma once
// Steps that reach a machine: a failure answers a business error that tells
// the operator why (the envelope's data {"cause": ...}) when the SSH layer
// knows.
#include "base/biz/assert.hpp"
#include "base/biz/biz_error.hpp"
#include "server/devops/infrastructure/machine/ssh_error.hpp"

#include <exception>
#include <string>
#include <utility>

namespace application {

/// Runs step(); a failure other than a business error is logged with its
/// text and raised as the business error msg, with the dial's cause
/// (machine::DialCause) when there is one.
template <class F>
void MustConnect(const std::string& msg, F&& step) {
  try {
    step();
  } catch (const biz::BizError&) {
    throw;
  } catch (...) {
    const auto err = std::current_exception();
    std::string cause = machine::DialCause(err);
    try {
      biz::ErrIsNil(err, msg);
    } catch (biz::BizError& e) {
      if (cause.empty()) throw;
      throw std::move(e).WithCause(std::move(cause));
    }
    throw;
  }
}

}  // namespace application
