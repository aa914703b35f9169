#pragma once
// SFTP (version 3) packets sent and taken past libssh on the SFTP session's
// channel: their framing, the fields of answers, status and attribute
// answers. Internal to the machine package; owner thread only.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "server/devops/infrastructure/machine/sftp_queue.hpp"

namespace machine::detail {

void PutU32(std::string& out, std::uint32_t v);
void PutU64(std::string& out, std::uint64_t v);
void PutString(std::string& out, std::string_view v);
std::uint32_t GetU32(const char* p);

/// A reader of the fields of one answer; a field past the end throws.
class Fields {
 public:
  explicit Fields(std::string_view body) : rest_(body) {}
  std::uint32_t U32();
  std::uint64_t U64();
  std::string_view String();

 private:
  void need(std::size_t n) const;
  std::string_view rest_;
};

/// The code of a status answer.
std::uint32_t StatusCode(std::string_view body);
/// The error of a status answer: the text of its code, else the server's
/// message.
std::exception_ptr StatusError(SftpError::Op op, const std::string& path, std::string_view body);
/// The attributes of an ATTRS answer (the body after its id).
FileInfo ParseAttrs(std::string_view body, std::string name);
/// The SSH_FXF_* flags of an OPEN request for the open(2) flags.
std::uint32_t OpenFlags(int flags);

/// The packets an operation sends and takes itself on the session's channel,
/// with ids of the session's own range (SftpState::NewId). Bytes of an answer
/// not yet whole stay with the session (SftpState::RawInput) for whoever
/// reads next.
class RawPackets {
 public:
  // Bytes taken off the channel in one step at most, so that one transfer
  // does not hold up the connection's other channels, and in one read.
  static constexpr std::size_t ReceivePerStep = 1u << 20;
  static constexpr std::size_t ReceivePerRead = 256u << 10;
  // The largest answer accepted: a data answer of SftpCli::MaxPacket bytes
  // and headers, with room to spare.
  static constexpr std::uint32_t MaxAnswer = 256u * 1024;

  explicit RawPackets(SftpState& st) : st_(st) {}

  /// Starts a request: its length, type, a new id (set in id) and the string
  /// first (a handle or a path); the caller appends the restLength bytes of
  /// the rest and passes it to Send.
  std::string Begin(std::uint8_t type, std::string_view first, std::uint32_t restLength, std::uint32_t& id);
  /// Whether the channel's window takes n more bytes now.
  bool Room(std::size_t n) const;
  void Send(const std::string& packet);

  /// Calls on(type, id, body) for each whole answer that has arrived; true
  /// when there was one. An answer counts as taken once on was called, even
  /// when on throws.
  template <class F>
  bool Receive(F on);

 private:
  /// Up to want bytes more of answers appended to in; 0 when none waits.
  std::size_t read(std::string& in, std::size_t want);
  [[noreturn]] void lost();

  SftpState& st_;
};

template <class F>
bool RawPackets::Receive(F on) {
  auto& in = st_.RawInput();
  bool got = false;
  std::size_t taken = 0;
  while (taken < ReceivePerStep) {
    const auto n = read(in, ReceivePerRead);
    if (n == 0) break;
    taken += n;
    std::size_t pos = 0;
    struct Consumed {
      std::string& in;
      const std::size_t& pos;
      ~Consumed() { in.erase(0, pos); }
    } consumed{in, pos};
    while (in.size() - pos >= 4) {
      const auto len = GetU32(in.data() + pos);
      if (len < 5 || len > MaxAnswer) throw SshError("malformed SFTP answer");
      if (in.size() - pos - 4 < len) break;
      const char* p = in.data() + pos + 4;
      pos += 4 + len;
      got = true;
      on(static_cast<std::uint8_t>(p[0]), GetU32(p + 1), std::string_view(p + 5, len - 5));
    }
  }
  return got;
}

}  // namespace machine::detail
