#pragma once
// A blocking WebSocket client for tests.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace testsupport {

class WsClient {
 public:
  /// Connects to ws://127.0.0.1:port/target; throws when the handshake fails.
  WsClient(unsigned short port, const std::string& target);
  ~WsClient();

  void Send(const std::string& text);
  /// The next message, or nothing once the connection ended (see below) or
  /// the time ran out.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  bool Ended() const { return ended_; }
  bool GotCloseFrame() const { return closeFrame_; }
  std::uint16_t CloseCode() const { return code_; }
  const std::string& CloseReason() const { return reason_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool ended_ = false;
  bool closeFrame_ = false;
  std::uint16_t code_ = 0;
  std::string reason_;
};

}  // namespace testsupport
