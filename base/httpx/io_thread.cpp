/*
 * Keeps one flag per thread, set and cleared by a scope object, so that debug builds can abort a
 * blocking call made on an I/O thread.
 */
#include "base/httpx/io_thread.hpp"

#include <cstdio>
#include <cstdlib>

namespace httpx {

namespace {

thread_local bool ioThread = false;

}  // namespace

IoThreadScope::IoThreadScope() { ioThread = true; }
IoThreadScope::~IoThreadScope() { ioThread = false; }

bool OnIoThread() { return ioThread; }

void MayBlock(const char* what) {
#ifndef NDEBUG
  if (ioThread) {
    std::fprintf(stderr, "blocking call on an I/O thread: %s\n", what);
    std::abort();
  }
#else
  (void)what;
#endif
}

}  // namespace httpx
