#pragma once
// A WebSocket client for tests: one connection to 127.0.0.1, messages read on
// a thread of its own and kept with their arrival times, text sent, close
// frames with or without a status, and a reader the test can stop.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace testsupport {

struct WsMessage {
  std::string Text;  // the payload, text or binary
  std::chrono::steady_clock::time_point At;
  bool Binary = false;
};

/// The server answered the handshake with an HTTP answer instead.
struct WsRefused : std::runtime_error {
  WsRefused(int status, std::string body)
      : std::runtime_error("handshake refused with HTTP " + std::to_string(status)), Status(status), Body(body) {}
  int Status;
  std::string Body;
};

enum class WsEndKind {
  Open,        // not ended (yet)
  CloseFrame,  // the server sent a close frame
  TcpClosed,   // the connection ended without a close frame
};

class WsClient {
 public:
  /// Opens ws://127.0.0.1:port<target> with the extra request headers.
  /// Throws WsRefused for an HTTP answer, std::runtime_error otherwise.
  WsClient(unsigned short port, const std::string& target, const std::map<std::string, std::string>& headers = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void Send(const std::string& text);
  /// Bytes of sent messages the socket has not taken whole yet.
  std::size_t Unsent() const;
  /// Sends a close frame with the status; 0 sends one without a status.
  void Close(std::uint16_t code);
  /// Sends a close frame (status 0: none) and ends the connection at once,
  /// without waiting for the answer: with a reset, or with a FIN.
  void CloseAndDrop(std::uint16_t code, bool reset);
  /// Ends the connection with a reset and no close frame (a peer lost).
  void Drop();
  /// The next message; nothing when none came within timeout or the
  /// connection ended.
  std::optional<WsMessage> Next(std::chrono::milliseconds timeout);
  /// Messages' text until it holds piece (or timeout); all of it.
  std::string ReadUntil(const std::string& piece, std::chrono::milliseconds timeout);
  /// How the connection ended, waiting up to timeout for the end.
  WsEndKind WaitEnd(std::chrono::milliseconds timeout);
  /// Stops reading from the socket (the server's writes back up) or reads again.
  void Pause(bool paused);

  /// The next message's text; nothing once the connection ended or the time
  /// ran out.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool Ended() const;
  bool GotCloseFrame() const;
  /// The status and reason of the server's close frame.
  std::uint16_t CloseCode() const;
  std::string CloseReason() const;

 private:
  void dropAfter(std::string bytes, bool reset);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
