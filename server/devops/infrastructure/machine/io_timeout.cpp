/*
 * Holds the process-wide request timeout as an atomic millisecond count, readable from any thread;
 * zero or less restores 60 s.
 */
#include "server/devops/infrastructure/machine/io_timeout.hpp"

#include <atomic>

namespace machine {

namespace {
std::atomic<std::chrono::milliseconds::rep> ioTimeoutMs{60000};
}

void SetIoTimeout(std::chrono::milliseconds timeout) { ioTimeoutMs = timeout.count() > 0 ? timeout.count() : 60000; }

std::chrono::milliseconds IoTimeout() { return std::chrono::milliseconds(ioTimeoutMs.load()); }

}  // namespace machine
