// WebSocket frames no well-behaved client sends, written raw on the test
// server's echo route: unmasked, reserved bits, unknown opcodes, broken
// fragmentation, oversized control frames and messages, bad close payloads
// and text that is not UTF-8. Each ends its connection with the matching close
// code; well-formed fragments are echoed whole; and after each the server
// serves normal requests and WebSockets, within its memory bound and with no
// crash logged.
#include "tests/support/console_server.hpp"
#include "tests/support/hostile.hpp"
#include "tests/support/raw_conn.hpp"
#include "tests/support/ws_client.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdint>
#include <vector>

using namespace std::chrono_literals;
using testsupport::ConsoleOptions;
using testsupport::RawConn;
using testsupport::WsClient;

namespace {

constexpr std::uint64_t kRssBound = 128ull << 20;

enum : std::uint8_t { kFin = 0x80, kRsv1 = 0x40, kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

/// One client frame: first byte as given, payload masked unless told not to;
/// length16 encodes a short length in the 16-bit form.
std::string Frame(std::uint8_t first, const std::string& payload, bool masked = true, bool length16 = false) {
  std::string f(1, static_cast<char>(first));
  const std::uint8_t maskBit = masked ? 0x80 : 0;
  const auto n = payload.size();
  if (n < 126 && !length16) {
    f += static_cast<char>(maskBit | n);
  } else if (n < 65536) {
    f += static_cast<char>(maskBit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(key, 4);
  for (std::size_t i = 0; i < n; ++i) f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

std::string CloseFrame(std::uint16_t code) {
  return Frame(kFin | kClose, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)});
}

struct ServerFrame {
  std::uint8_t opcode;
  std::string payload;
};

/// The unmasked frames of what the server sent, as far as they are whole.
std::vector<ServerFrame> ParseFrames(const std::string& s) {
  std::vector<ServerFrame> out;
  std::size_t at = 0;
  while (at + 2 <= s.size()) {
    const auto b0 = static_cast<std::uint8_t>(s[at]), b1 = static_cast<std::uint8_t>(s[at + 1]);
    std::uint64_t n = b1 & 0x7f;
    std::size_t head = 2;
    if (n == 126 && at + 4 <= s.size()) {
      n = (static_cast<std::uint8_t>(s[at + 2]) << 8) | static_cast<std::uint8_t>(s[at + 3]);
      head = 4;
    } else if (n == 127 && at + 10 <= s.size()) {
      n = 0;
      for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<std::uint8_t>(s[at + 2 + i]);
      head = 10;
    } else if (n >= 126) {
      break;
    }
    if (at + head + n > s.size()) break;
    out.push_back({static_cast<std::uint8_t>(b0 & 0x0f), s.substr(at + head, n)});
    at += head + n;
  }
  return out;
}

class HostileWs : public testsupport::HostileSuite<HostileWs, kRssBound> {
 public:
  static ConsoleOptions Options() {
    ConsoleOptions o;
    o.ExtraServerYaml = "  read-timeout: 2\n";
    return o;
  }

 protected:

  /// A raw connection after a completed handshake on the echo route.
  static std::unique_ptr<RawConn> Open() {
    auto c = std::make_unique<RawConn>(server_->Port());
    timeval tv{10, 0};  // a server that stops reading fails the send instead of hanging it
    ::setsockopt(c->Fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    c->Send("GET /api/test/ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    const auto head = c->ReadUntil("\r\n\r\n", 10s);
    EXPECT_EQ(RawConn::StatusOf(head), 101) << head;
    EXPECT_EQ(head.find("\r\n\r\n") + 4, head.size()) << "nothing may follow the handshake answer yet";
    return c;
  }

  static void ExpectServing() {
    check_->Expect();
    WsClient ws(server_->Port(), "/api/test/ws");
    ws.Send("still here");
    EXPECT_EQ(ws.Read(), "still here");
  }
};

/// Frames that break the protocol: the server closes with the code of the
/// fault and echoes nothing.
TEST_F(HostileWs, ProtocolFaultsEndTheConnectionWithTheirCode) {
  const std::string big126(126, 'p');
  std::string hugeLength = std::string(1, static_cast<char>(kFin | kText)) + static_cast<char>(0x80 | 127);
  hugeLength += std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8) + "\x01\x02\x03\x04";
  std::string overLimit;  // 17 fragments of 1 MiB: past the 16 MiB message limit
  for (int i = 0; i < 17; ++i) overLimit += Frame(i == 0 ? kText : kCont, std::string(1u << 20, 'o'));
  overLimit += Frame(kFin | kCont, "end");
  const struct Row {
    const char* name;
    std::string frames;
    std::uint16_t code;
  } rows[] = {
      {"unmasked frame", Frame(kFin | kText, "hi", false), 1002},
      {"reserved bit without an extension", Frame(kFin | kRsv1 | kText, "hi"), 1002},
      {"unknown data opcode", Frame(kFin | 3, "hi"), 1002},
      {"unknown control opcode", Frame(kFin | 0x0b, ""), 1002},
      {"continuation without a start", Frame(kFin | kCont, "hi"), 1002},
      {"new message inside a fragmented one", Frame(kText, "a") + Frame(kFin | kText, "b"), 1002},
      {"fragmented control frame", Frame(kPing, "p"), 1002},
      {"control frame of 126 bytes", Frame(kFin | kPing, big126), 1002},
      {"length not in its shortest form", Frame(kFin | kText, "hi", true, true), 1002},
      {"close payload of one byte", Frame(kFin | kClose, "\x03"), 1002},
      {"close code that may not be sent", CloseFrame(1005), 1002},
      {"text that is not UTF-8", Frame(kFin | kText, "ok\xff\xfe"), 1007},
      {"text cut inside a UTF-8 sequence", Frame(kText, "\xe6\xb5") + Frame(kFin | kCont, "x"), 1007},
      {"frame announcing 2^63 bytes", hugeLength, 1009},
      {"message past the limit in fragments", overLimit, 1009},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = Open();
    c->Send(r.frames);
    const auto frames = ParseFrames(c->ReadUntil(std::string(1, '\x88'), 10s) + c->ReadUntil("never", 300ms));
    ASSERT_FALSE(frames.empty());
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i].opcode, kPong) << "nothing echoed";
    const auto& last = frames.back();
    ASSERT_EQ(last.opcode, kClose);
    ASSERT_GE(last.payload.size(), 2u);
    EXPECT_EQ((static_cast<std::uint8_t>(last.payload[0]) << 8) | static_cast<std::uint8_t>(last.payload[1]), r.code);
    EXPECT_TRUE(c->WaitClosed(10s));
    ExpectServing();
  }
}

/// Well-formed but unusual traffic: fragments with a ping between them, an
/// empty message, a binary message, a client that answers nothing to the
/// close or leaves without one.
TEST_F(HostileWs, FragmentsPingsAndAbruptEnds) {
  {
    auto c = Open();
    std::string fragments = Frame(kText, "ab") + Frame(kCont, "") + Frame(kFin | kPing, "p1");
    for (int i = 0; i < 200; ++i) fragments += Frame(kCont, "c");
    fragments += Frame(kFin | kCont, "d");
    c->Send(fragments + Frame(kFin | kText, "") + Frame(kFin | kBinary, std::string("\0\1", 2)));
    std::string got;
    for (int i = 0; i < 100 && ParseFrames(got).size() < 4; ++i) got += c->ReadUntil("never", 100ms);
    c->Send(CloseFrame(1000));  // only now: echoes still queued when a close arrives are dropped
    const auto frames = ParseFrames(got + c->ReadUntil(std::string(1, '\x88'), 10s) + c->ReadUntil("never", 300ms));
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].opcode, kPong);
    EXPECT_EQ(frames[0].payload, "p1");
    EXPECT_EQ(frames[1].opcode, kText);
    EXPECT_EQ(frames[1].payload, "ab" + std::string(200, 'c') + "d");
    EXPECT_EQ(frames[2].payload, "");
    EXPECT_EQ(frames[3].payload, std::string("\0\1", 2));
    EXPECT_EQ(frames[4].opcode, kClose);
    EXPECT_EQ(frames[4].payload, std::string("\x03\xe8", 2)) << "the close answered with its code";
    EXPECT_TRUE(c->WaitClosed(10s));
  }
  ExpectServing();
  {
    // The server's close goes unanswered: the connection still ends.
    auto c = Open();
    c->Send(Frame(kFin | kText, "close"));
    const auto frames = ParseFrames(c->ReadUntil(std::string(1, '\x88'), 10s));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().opcode, kClose);
    EXPECT_TRUE(c->WaitClosed(10s));
  }
  for (const std::string& tail : {std::string(), Frame(kText, "half"), Frame(kFin | kText, "cut").substr(0, 4)}) {
    SCOPED_TRACE(tail.size());
    auto c = Open();
    c->Send(tail);
    // The RawConn goes without a close frame.
  }
  ExpectServing();
}

}  // namespace
