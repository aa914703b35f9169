#pragma once
// The operation log: one line after each request on a route with a LogInfo.
#include <exception>
#include <memory>

namespace logger { class Logger; }

namespace ctx {

class ReqCtx;

/// Creates the operation logger (level info, standard error).
void InitOperationLogger(int fd = 2);
std::shared_ptr<logger::Logger> OperationLogger();

/// The after-interceptor; always returns nothing.
std::exception_ptr LogHandler(ReqCtx& rc);

}  // namespace ctx
