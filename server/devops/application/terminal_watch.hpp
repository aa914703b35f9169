#pragma once
// A live watcher of a recorded terminal: the terminal's output goes to the
// watcher's socket as it comes; the watcher types nothing.
#include <memory>

namespace httpx { class WsConn; }
namespace machine { class TerminalRecording; }

namespace application {

/// Relays rec's output to ws from now on, until either ends. When the
/// terminal ends (or has ended), ws gets "会话已结束" and is closed; a watcher
/// whose socket falls more than 4 MiB behind is let go (the watched terminal
/// never waits for a watcher).
void WatchTerminal(std::shared_ptr<httpx::WsConn> ws, std::weak_ptr<machine::TerminalRecording> rec);

}  // namespace application
