#pragma once
// A connection taken over as a WebSocket (the WsConn a handler gets from
// HttpCtx::UpgradeWebSocket). All of its socket operations run on the
// connection's strand: one read loop, a queue of outgoing messages with one
// write in flight, a ping every WsPingInterval and an end after WsIdleTimeout
// without any frame from the peer (while this side does not read, the peer's
// silence does not count). Callbacks posted by other threads run on the
// strand too; a failing callback is logged and ends nothing else.
#include "base/httpx/http_ctx.hpp"
#include "base/httpx/listener.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <memory>

namespace httpx::detail {

/// Performs the WebSocket handshake of req over stream on the stream's strand
/// and hands done the open connection, or null when the handshake failed.
void AcceptWebSocket(boost::beast::tcp_stream stream, Listener& listener,
                     boost::beast::http::request<boost::beast::http::empty_body> req, const WsSettings& settings,
                     std::function<void(std::shared_ptr<WsConn>)> done);

/// WebSocket sessions alive in the process.
std::size_t OpenWebSockets();

}  // namespace httpx::detail
