#pragma once
// The operation log: one line after each request on a route with a LogInfo.
#include "base/ctx/operation_record.hpp"

#include <exception>
#include <memory>

namespace logger { class Logger; }

namespace ctx {

class ReqCtx;

/// Creates the operation logger (level info, standard error).
void InitOperationLogger(int fd = 2);
std::shared_ptr<logger::Logger> OperationLogger();

/// Hands every entry also to sink as a record (none: lines only). Set at
/// start-up, before any request.
void UseOperationSink(OperationSink sink);

/// The after-interceptor; always returns nothing.
std::exception_ptr LogHandler(ReqCtx& rc);

}  // namespace ctx
