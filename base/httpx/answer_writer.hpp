#pragma once
// Writing the answers of one HTTP connection, on its strand: a whole body in
// one write, or a BodySource read piece by piece on the work pool, the next
// piece only after the socket took the last one (a Read that fails cuts the
// answer off: the client sees an aborted transfer); and the drain that lets a
// client whose body was not read see its answer before the close.
#include "base/httpx/listener.hpp"
#include "base/httpx/http_ctx.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace httpx::detail {

/// The buffer for pieces of streamed bodies, in both directions: made at the
/// first streamed body (not zero-filled), then reused by the connection's
/// later requests.
class PieceBuffer {
 public:
  static constexpr std::size_t kSize = 128 * 1024;
  char* Get() {
    if (!piece_) piece_.reset(new char[kSize]);
    return piece_.get();
  }

 private:
  std::unique_ptr<char[]> piece_;
};

class AnswerWriter {
 public:
  /// On the strand: the answer went out (true), or the connection failed and
  /// is to be closed (false).
  using Done = std::function<void(bool written)>;

  AnswerWriter(boost::beast::tcp_stream& stream, Listener& listener, PieceBuffer& pieces)
      : stream_(stream), listener_(listener), pieces_(pieces) {}

  /// Writes r as the answer to a request of HTTP version (head: a HEAD
  /// request, the header alone); keep tells whether the connection stays
  /// open. owner (the connection) is held until done has run.
  void Write(Response r, unsigned version, bool keep, bool head, std::shared_ptr<void> owner, Done done);
  /// Writes the interim answer 100 Continue; done as for Write.
  void WriteContinue(unsigned version, std::shared_ptr<void> owner, Done done);
  /// Ends the sending side, then reads and drops a little of what the client
  /// still sends (in buffer), so that it reads the answer before the close;
  /// then done.
  void Drain(boost::beast::flat_buffer& buffer, std::shared_ptr<void> owner, std::function<void()> done);

 private:
  void WriteStream(Response r, unsigned version, bool keep, bool head);
  void PullPiece();
  void OnPiece(std::size_t n, bool failed);
  void Finished(bool written);
  void DrainSome(boost::beast::flat_buffer& buffer, std::shared_ptr<void> owner, std::function<void()> done);

  boost::beast::tcp_stream& stream_;
  Listener& listener_;
  PieceBuffer& pieces_;
  std::shared_ptr<void> owner_;  // while an answer is written
  Done done_;
  boost::beast::http::response<boost::beast::http::string_body> res_;
  std::shared_ptr<BodySource> source_;
  std::optional<std::uint64_t> streamLeft_;
  std::optional<boost::beast::http::response<boost::beast::http::buffer_body>> streamRes_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::buffer_body>> streamSer_;
  std::size_t drained_ = 0;
};

}  // namespace httpx::detail
