/*
 * Sends one answer at a time over stream_. Write keeps the owner and the callback in members, then
 * either sends a whole string body or goes to WriteStream, which sends the header and starts a
 * loop: PullPiece reads on a worker, OnPiece sends on the strand, and its completion pulls again.
 * Both paths end in Finished, which clears the state and reports the outcome. The members hold a
 * single answer, so the next Write must wait for done.
 */
#include "base/httpx/answer_writer.hpp"

#include "base/httpx/http_date.hpp"
#include "base/httpx/log.hpp"

#include <chrono>
#include <ctime>
#include <string>

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

namespace httpx::detail {

namespace {

// Writing an answer to a client that does not read gets this many read timeouts.
constexpr int kWriteTimeoutFactor = 20;
// After an answer to a request whose body was not read, this much of the rest
// is read and dropped before the close, so that the client sees the answer
// rather than a reset.
constexpr std::size_t kDrainBytes = 4u << 20;
// One deadline for the whole drain, since DrainSome does not renew it.
constexpr auto kDrainTime = std::chrono::seconds(1);

// Every answer carries the time it was made.
template <class Message>
void Dated(Message& m) {
  if (m.find(http::field::date) == m.end()) m.set(http::field::date, FormatHttpDate(std::time(nullptr)));
}

}  // namespace

void AnswerWriter::Write(Response r, unsigned version, bool keep, bool head, std::shared_ptr<void> owner, Done done) {
  owner_ = std::move(owner);
  done_ = std::move(done);
  try {
    if (r.Source) return WriteStream(std::move(r), version, keep, head);
    res_ = http::response<http::string_body>(static_cast<http::status>(r.Status), version);
    for (auto& [k, v] : r.Header) res_.set(k, v);
    Dated(res_);
    res_.keep_alive(keep);
    // Taken before the move. For HEAD the body stays empty and prepare_payload would count 0
    // bytes, so the length of, say, a 512-byte body is set below.
    const auto size = r.Body.size();
    if (!head) res_.body() = std::move(r.Body);
    res_.prepare_payload();
    if (head && r.Status != 204 && r.Status != 304) res_.content_length(size);
  } catch (const std::exception& e) {
    LogError(std::string("answer could not be prepared: ") + e.what());
    // Begins a fresh response, so that no field set before the exception goes out.
    res_ = http::response<http::string_body>(http::status::internal_server_error, version);
    res_.set(http::field::content_type, "text/plain");
    res_.body() = "500 internal server error";
    Dated(res_);
    res_.keep_alive(false);
    res_.prepare_payload();
  }
  stream_.expires_after(listener_.opts().ReadTimeout * kWriteTimeoutFactor);
  http::async_write(stream_, res_, [this](beast::error_code ec, std::size_t) {
    // Cleared before Finished, because done may start the next Write, which fills res_ again.
    res_ = {};
    Finished(!ec);
  });
}

void AnswerWriter::WriteContinue(unsigned version, std::shared_ptr<void> owner, Done done) {
  // Held by the completion handler, as the write refers to the message until it ends; owner_ and
  // done_ are not touched.
  auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version);
  stream_.expires_after(listener_.opts().ReadTimeout);
  http::async_write(stream_, *cont, [cont, owner = std::move(owner), done = std::move(done)](beast::error_code ec,
                                                                                          std::size_t) { done(!ec); });
}

void AnswerWriter::WriteStream(Response r, unsigned version, bool keep, bool head) {
  source_ = std::move(r.Source);
  streamRes_.emplace(static_cast<http::status>(r.Status), version);
  for (auto& [k, v] : r.Header) streamRes_->set(k, v);
  Dated(*streamRes_);
  streamRes_->keep_alive(keep);
  streamLeft_ = source_->Size();
  if (streamLeft_) {
    streamRes_->content_length(*streamLeft_);
  } else {
    streamRes_->chunked(true);
  }
  // No data but more to come: the serializer then asks for a buffer instead of ending the body.
  streamRes_->body().data = nullptr;
  streamRes_->body().more = !head;
  streamSer_.emplace(*streamRes_);
  stream_.expires_after(listener_.opts().ReadTimeout * kWriteTimeoutFactor);
  http::async_write_header(stream_, *streamSer_, [this, head](beast::error_code ec, std::size_t) {
    if (ec) return Finished(false);
    if (head) return Finished(true);
    pieces_.Get();
    PullPiece();
  });
}

// The next piece is read on a worker; the socket has taken the last one.
void AnswerWriter::PullPiece() {
  // Only this is captured, and owner_ keeps it alive. The result is posted back because the stream
  // and the serializer belong to the strand.
  listener_.pool().Post([this] {
    std::size_t n = 0;
    bool failed = false;
    try {
      n = source_->Read(pieces_.Get(), PieceBuffer::kSize);
    } catch (const std::exception& e) {
      LogError(std::string("streamed answer aborted: ") + e.what());
      failed = true;
    } catch (...) {
      LogError("streamed answer aborted");
      failed = true;
    }
    boost::asio::post(stream_.get_executor(), [this, n, failed] { OnPiece(n, failed); });
  });
}

void AnswerWriter::OnPiece(std::size_t n, bool failed) {
  if (!failed && streamLeft_) {
    // A source of 300000 bytes read in full pieces gives 131072, 131072 and 37856, then 0 with
    // nothing left; surplus bytes or an earlier 0 would contradict the Content-Length already
    // sent.
    if (n > *streamLeft_ || (n == 0 && *streamLeft_ != 0)) {
      LogError("streamed answer does not match its announced size; aborted");
      failed = true;
    } else {
      *streamLeft_ -= n;
    }
  }
  if (failed || n > PieceBuffer::kSize) return Finished(false);  // the client sees an aborted transfer
  auto& body = streamRes_->body();
  body.data = n ? pieces_.Get() : nullptr;
  body.size = n;
  // The empty piece ends the body; in a chunked answer it brings out the last chunk.
  body.more = n != 0;
  stream_.expires_after(listener_.opts().ReadTimeout * kWriteTimeoutFactor);
  http::async_write(stream_, *streamSer_, [this, last = n == 0](beast::error_code ec, std::size_t) {
    // need_buffer only says that this piece is sent and the serializer wants the next.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return Finished(false);
    if (last) return Finished(true);
    PullPiece();
  });
}

void AnswerWriter::Finished(bool written) {
  // The serializer refers to streamRes_, so it goes first.
  streamSer_.reset();
  streamRes_.reset();
  source_.reset();
  streamLeft_.reset();
  auto owner = std::move(owner_);  // the connection lives until done has run
  // Moved out before the call, as done may start an answer that sets done_ anew.
  auto done = std::move(done_);
  done(written);
}

void AnswerWriter::Drain(beast::flat_buffer& buffer, std::shared_ptr<void> owner, std::function<void()> done) {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  buffer.consume(buffer.size());
  drained_ = 0;
  stream_.expires_after(kDrainTime);
  DrainSome(buffer, std::move(owner), std::move(done));
}

void AnswerWriter::DrainSome(beast::flat_buffer& buffer, std::shared_ptr<void> owner, std::function<void()> done) {
  // The buffer is empty and nothing read is committed, so each read overwrites the last; the limit
  // leaves prepare room for exactly 64 KiB.
  buffer.max_size(64 * 1024);
  stream_.async_read_some(buffer.prepare(64 * 1024), [this, &buffer, owner = std::move(owner), done = std::move(done)](
                                                          beast::error_code ec, std::size_t n) mutable {
    drained_ += n;
    if (ec || drained_ >= kDrainBytes) return done();
    DrainSome(buffer, std::move(owner), std::move(done));
  });
}

}  // namespace httpx::detail
