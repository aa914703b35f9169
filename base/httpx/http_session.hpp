#pragma once
// One accepted HTTP/1.1 connection, from its first request to its close or
// its takeover as a WebSocket. Its socket operations run on its own strand
// with one read or write in flight; the route's handler runs on a worker.
//
// A request. The header is read first (64 KiB at most, together with any
// trailer fields of a chunked body). Then, before any body byte is read, the
// route is matched: no route (answered on the strand itself: the engine-wide
// middleware and the not-found text), or a route whose admission check (the
// token check, on a worker) refuses, is answered at once on an empty body and
// the connection is closed if a body was announced. A buffered (JSON) body may
// have at most MaxBodyBytes (a larger Content-Length gets 413 at once); a
// multipart body is parsed as it arrives (on a worker), its file parts handed
// to the sinks the route's part taker gives or else spooled to private
// temporary files; the next read waits for that. Every body must keep up
// MinBodyRate (body_rate.hpp) and may not stall for a read timeout. Malformed
// requests get 400, oversized heads 431, before the close.
//
// Answers are written by answer_writer.hpp: a whole body, or a BodySource
// read piece by piece on the work pool, the next piece only after the socket
// took the last one.
#include "base/httpx/listener.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace httpx::detail {

/// Serves the requests of an accepted connection until it closes.
void ServeHttp(boost::asio::ip::tcp::socket socket, Listener& listener);

}  // namespace httpx::detail
