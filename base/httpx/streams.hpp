#pragma once
// Bodies that do not fit in memory: answers produced piece by piece, uploads
// spooled to private temporary files, and WebSocket connections. Free of any
// network library; the listener implements them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace httpx {

/// The body of an answer, read piece by piece. The listener calls Read off
/// the I/O threads, one call at a time, and asks for the next piece only once
/// the socket has taken the previous one (back-pressure). A Read that throws
/// cuts the answer off (the client sees an aborted transfer, never a short
/// body presented as complete).
class BodySource {
 public:
  virtual ~BodySource() = default;
  /// The body's length when known up front (sent as Content-Length);
  /// otherwise the answer is chunked.
  virtual std::optional<std::uint64_t> Size() const = 0;
  /// Fills up to n bytes of out; 0 marks the end of the body.
  virtual std::size_t Read(char* out, std::size_t n) = 0;
};

/// A file part of an upload, spooled to a private temporary file (mode 0600)
/// while it arrived. The file is removed when the last owner lets go.
class SpoolFile {
 public:
  virtual ~SpoolFile() = default;
  virtual const std::string& Path() const = 0;
  virtual std::uint64_t Size() const = 0;
};

/// A file part of an upload taken as it arrives, instead of being spooled:
/// its route's part taker (RouteOptions::TakePart) made it when the part
/// began. The listener hands it the part's bytes in order, off the I/O
/// threads and one call at a time, and reads no more of the request while a
/// Write waits: a sink that cannot keep up holds the client back. The part
/// was whole when the handler gets it in a form without Error; a sink let go
/// of otherwise was cut off (the client went, or the body turned out
/// malformed). It is let go of on any thread and must not block then.
class PartSink {
 public:
  virtual ~PartSink() = default;
  /// Takes the next bytes of the part; never throws.
  virtual void Write(const char* p, std::size_t n) = 0;
};

struct UploadedFile {
  std::string FieldName;  // the form field's name
  std::string FileName;   // the file name the client gave
  std::shared_ptr<SpoolFile> File;  // the spooled bytes, or
  std::shared_ptr<PartSink> Sink;   // where they went as they arrived
};

/// A multipart/form-data body read by the listener as it arrived: small
/// fields in memory, file parts spooled or taken by their sinks.
struct MultipartForm {
  std::vector<std::pair<std::string, std::string>> Fields;
  std::vector<UploadedFile> Files;
  /// Non-empty when the body was not a well-formed multipart form.
  std::string Error;

  const UploadedFile* File(const std::string& fieldName) const {
    for (const auto& f : Files)
      if (f.FieldName == fieldName) return &f;
    return nullptr;
  }
};

/// How a route takes its request body.
enum class BodyMode {
  Buffered,   // the whole body in Request::Body, at most server.max-body-bytes
  Multipart,  // a multipart/form-data body spooled into Request::Form
};


struct WsSettings {
  std::size_t ReadBufferSize = 1024;
  std::size_t WriteBufferSize = 10u << 20;
};

/// How a WebSocket read loop ended.
struct WsEnd {
  bool CloseFrame = false;  // the peer sent a close frame
  std::uint16_t Code = 0;   // its status (1005 when it carried none)
  std::string Reason;       // the close frame's reason, or the read error's text
  bool ClosedHere = false;  // this side had sent its close frame (the peer may just drop)
};

/// An accepted WebSocket connection. Every method may be called from any
/// thread. Messages, the end callback, Post and RunAfter callbacks all run on
/// the connection's own serialised executor (an I/O thread): they must not
/// block.
class WsConn {
 public:
  virtual ~WsConn() = default;
  /// Starts the read loop. onText gets each text or binary message whole;
  /// onEnd is called once when reading stops for any reason.
  virtual void Start(std::function<void(std::string)> onText, std::function<void(const WsEnd&)> onEnd) = 0;
  /// Queues a text message; one write is in flight at a time.
  virtual void SendText(std::string message) = 0;
  /// Queues a binary message, in order with the text messages.
  virtual void SendBinary(std::string message) = 0;
  /// While held, no further message is read: what the peer sends waits in
  /// the network, and the peer's silence does not count against the idle
  /// timeout. The message being read when the hold comes is still handed
  /// over.
  virtual void HoldReading(bool held) = 0;
  /// Bytes queued and not yet taken by the socket.
  virtual std::size_t Queued() const = 0;
  /// Called on the connection's executor each time the queue becomes empty.
  virtual void OnDrained(std::function<void()> fn) = 0;
  /// Runs fn on the connection's executor.
  virtual void Post(std::function<void()> fn) = 0;
  /// Runs fn on the connection's executor after the delay (a timer; not run
  /// once the connection is closed).
  virtual void RunAfter(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  /// Ends the TCP connection at once, without a closing handshake, after the
  /// messages already queued were written (or could not be).
  virtual void CloseHard() = 0;
  /// Sends a close frame with the status and ends the connection.
  virtual void Close(std::uint16_t code, std::string reason) = 0;
  /// Asks the peer for a sign of life now (a ping) and ends the connection,
  /// as the idle timeout would, when no frame comes within the time.
  virtual void Probe(std::chrono::milliseconds within) = 0;
  virtual bool IsOpen() const = 0;
};

}  // namespace httpx
