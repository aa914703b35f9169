#pragma once
// A text dump of the calling thread's stack for the log.
#include <string>

namespace logger {

/// The caller's stack, one frame a line: " 0# function at file:line", frames
/// without a source location with their address and module instead. With
/// libbacktrace every thread symbolises through one process-wide state,
/// created on first use and kept, so the memory the symboliser holds (the
/// program's debug information) exists once and not once per thread.
std::string StackDump();

}  // namespace logger
