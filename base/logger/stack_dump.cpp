#include "base/logger/stack_dump.hpp"

#ifdef BOOST_STACKTRACE_USE_BACKTRACE

#include <backtrace.h>
#include <boost/core/demangle.hpp>
#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace logger {

namespace {

struct Frame {
  std::uintptr_t pc = 0;
  std::string function;
  std::string file;
  int line = 0;
};

void OnError(void*, const char*, int) {}

// libbacktrace keeps what it read of the program for the life of its state
// and never frees it; one state for the process, used under one lock.
std::mutex symboliserMu;

backtrace_state* Symboliser() {
  static backtrace_state* const state = backtrace_create_state(nullptr, 1, OnError, nullptr);
  return state;
}

int OnFrame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  if (pc == static_cast<std::uintptr_t>(-1)) return 0;  // the unwinder's end mark
  auto& frames = *static_cast<std::vector<Frame>*>(data);
  frames.push_back(Frame{pc, function ? function : "", file ? file : "", line});
  return 0;
}

void OnSymbol(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
  if (name != nullptr) *static_cast<std::string*>(data) = name;
}

std::string FrameLine(std::size_t i, const Frame& f) {
  std::string line = fmt::format("{:2}# ", i);
  line += f.function.empty() ? fmt::format("0x{:x}", f.pc) : boost::core::demangle(f.function.c_str());
  if (!f.file.empty() && f.line > 0) {
    line += fmt::format(" at {}:{}", f.file, f.line);
  } else if (Dl_info info{}; dladdr(reinterpret_cast<void*>(f.pc), &info) != 0 && info.dli_fname != nullptr) {
    line += fmt::format(" in {}", info.dli_fname);
  }
  line += '\n';
  return line;
}

}  // namespace

__attribute__((noinline)) std::string StackDump() {
  std::vector<Frame> frames;
  {
    std::lock_guard lock(symboliserMu);
    backtrace_state* state = Symboliser();
    if (state == nullptr) return {};
    backtrace_full(state, 1, OnFrame, OnError, &frames);
    for (auto& f : frames)
      if (f.function.empty()) backtrace_syminfo(state, f.pc, OnSymbol, OnError, &f.function);
  }
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) out += FrameLine(i, frames[i]);
  return out;
}

}  // namespace logger

#else  // no libbacktrace: Boost's own dump, which keeps no state between calls

#include <boost/stacktrace.hpp>

#include <sstream>

namespace logger {

std::string StackDump() {
  std::ostringstream ss;
  ss << boost::stacktrace::stacktrace();
  return ss.str();
}

}  // namespace logger

#endif
