#pragma once
// The routes of recorded terminals: the list, a recording's file, watching
// an open terminal and ending it.
#include <memory>

namespace application { class ITerminalSessions; }
namespace ctx { class ReqCtx; }
namespace httpx { class HttpCtx; }

namespace apis {

/// The code watching a terminal demands.
inline constexpr const char* kWatchTerminalCode = "terminal:session:watch";

struct TerminalSession {
  std::shared_ptr<application::ITerminalSessions> App;

  /// One page, newest first. Query: machineId, account (name), startTime
  /// and endTime (RFC 3339, of the start), open (1: open ones only),
  /// pageNum, pageSize (1 to 500).
  void Sessions(ctx::ReqCtx& rc);
  /// The recording as asciicast v2 text (gzip passed through to clients
  /// that accept it once the file is complete); download=1 names it as an
  /// attachment.
  void Play(ctx::ReqCtx& rc);
  /// Ends an open terminal; its operator is told who ended it.
  void Kill(ctx::ReqCtx& rc);
  /// A WebSocket: the recent output of an open terminal, then its output as
  /// it comes; what the watcher sends is ignored. Checks its own token
  /// (header or query parameter) and code; refusals are one text message.
  void Watch(httpx::HttpCtx& g);
};

}  // namespace apis
