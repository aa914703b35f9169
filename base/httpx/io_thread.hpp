#pragma once
// The listener's I/O threads, and the check that keeps blocking calls off
// them: one blocking call there stalls every connection the thread serves.
namespace httpx {

/// Marks the calling thread as one of the listener's I/O threads while it
/// lives.
class IoThreadScope {
 public:
  IoThreadScope();
  ~IoThreadScope();
  IoThreadScope(const IoThreadScope&) = delete;
  IoThreadScope& operator=(const IoThreadScope&) = delete;
};

/// Whether the calling thread runs the listener's I/O.
bool OnIoThread();

/// Called by the functions that may block: a database connect or statement, a
/// Redis command, a call to a remote machine. In builds with assertions (no
/// NDEBUG) a call on an I/O thread writes what was called to standard error
/// and aborts the process, so that a route declared inline that blocks shows
/// in the first test that reaches it.
void MayBlock(const char* what);

}  // namespace httpx
