/*
 * Turns SFTP requests into bytes and answers back into values, and moves both over the session's
 * libssh channel. A request starts in Begin, is filled up with the Put functions and leaves
 * through Send; answer bytes gathered by read are split into packets by Receive, and their bodies
 * are decoded through Fields. Malformed fields and channel failures surface as exceptions, so
 * callers check no return codes for them.
 */
#include "server/devops/infrastructure/machine/sftp_packets.hpp"

#include <fcntl.h>

#include <algorithm>

namespace machine::detail {

// Most significant byte first, as SFTP wants its integers: 0x01020304 is appended as 01 02 03 04.
void PutU32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

void PutU64(std::string& out, std::uint64_t v) {
  PutU32(out, static_cast<std::uint32_t>(v >> 32));
  PutU32(out, static_cast<std::uint32_t>(v));
}

void PutString(std::string& out, std::string_view v) {
  PutU32(out, static_cast<std::uint32_t>(v.size()));
  out.append(v);
}

std::uint32_t GetU32(const char* p) {
  // Plain char may be signed, and a byte such as 0x80 would then sign-extend over the higher
  // bytes.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

std::uint32_t Fields::U32() {
  need(4);
  const auto v = GetU32(rest_.data());
  rest_.remove_prefix(4);
  return v;
}

std::uint64_t Fields::U64() {
  // Read in a statement of its own, because the operands of | may be evaluated in either order.
  const std::uint64_t high = U32();
  return (high << 32) | U32();
}

// The result points into the answer's body, so it must be copied to outlive it.
std::string_view Fields::String() {
  const auto n = U32();
  need(n);
  const auto s = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return s;
}

void Fields::need(std::size_t n) const {
  if (rest_.size() < n) throw SshError("malformed SFTP answer");
}

std::uint32_t StatusCode(std::string_view body) { return Fields(body).U32(); }

std::exception_ptr StatusError(SftpError::Op op, const std::string& path, std::string_view body) {
  Fields f(body);
  const auto code = f.U32();
  std::string text;
  if (const char* known = StatusText(static_cast<int>(code))) {
    text = known;
  } else {
    // A status answer without a readable message still yields an error, with the fallback text
    // below.
    try {
      text = std::string(f.String());
    } catch (const SshError&) {
    }
    if (text.empty()) text = "Failure";
  }
  return std::make_exception_ptr(SftpError(op, path, static_cast<int>(code), text));
}

FileInfo ParseAttrs(std::string_view body, std::string name) {
  Fields f(body);
  FileInfo info;
  info.Name = std::move(name);
  // Only flagged fields are present, in this fixed order, so each must be consumed to reach the
  // next; without permissions Type stays Other.
  const auto flags = f.U32();
  if (flags & SSH_FILEXFER_ATTR_SIZE) info.Size = f.U64();
  if (flags & SSH_FILEXFER_ATTR_UIDGID) {
    info.Uid = f.U32();
    info.Gid = f.U32();
  }
  if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
    info.Mode = f.U32();
    info.Type = TypeOfMode(info.Mode);
  }
  if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
    f.U32();  // the access time
    info.MTime = f.U32();
  }
  return info;  // extended attributes, last, are not needed
}

std::uint32_t OpenFlags(int flags) {
  std::uint32_t out = 0;
  // The access mode is a value to compare, not a set of independent bits.
  switch (flags & O_ACCMODE) {
    case O_WRONLY: out = SSH_FXF_WRITE; break;
    case O_RDWR: out = SSH_FXF_READ | SSH_FXF_WRITE; break;
    default: out = SSH_FXF_READ; break;
  }
  if (flags & O_CREAT) out |= SSH_FXF_CREAT;
  if (flags & O_TRUNC) out |= SSH_FXF_TRUNC;
  if (flags & O_EXCL) out |= SSH_FXF_EXCL;
  if (flags & O_APPEND) out |= SSH_FXF_APPEND;
  return out;
}

std::string RawPackets::Begin(std::uint8_t type, std::string_view first, std::uint32_t restLength,
                              std::uint32_t& id) {
  id = st_.NewId();
  std::string packet;
  packet.reserve(4 + 1 + 4 + 4 + first.size() + restLength);
  // The length leaves out its own four bytes: a 4-byte handle with restLength 12 gives 1 + 4 + 4 +
  // 4 + 12 = 25, for 29 bytes sent.
  PutU32(packet, static_cast<std::uint32_t>(1 + 4 + 4 + first.size() + restLength));
  packet.push_back(static_cast<char>(type));
  PutU32(packet, id);
  PutString(packet, first);
  return packet;
}

bool RawPackets::Room(std::size_t n) const { return ssh_channel_window_size(st_.Channel()) >= n; }

void RawPackets::Send(const std::string& packet) {
  // A partly written packet would put the request stream out of step, so a short count is fatal
  // too.
  if (ssh_channel_write(st_.Channel(), packet.data(), static_cast<std::uint32_t>(packet.size())) !=
      static_cast<int>(packet.size())) {
    lost();
  }
}

std::size_t RawPackets::read(std::string& in, std::size_t want) {
  const int avail = ssh_channel_poll(st_.Channel(), 0);
  if (avail == SSH_EOF || avail == SSH_ERROR) lost();
  if (avail <= 0) return 0;
  want = std::min(static_cast<std::size_t>(avail), want);
  const auto at = in.size();
  in.resize(at + want);
  const int n = ssh_channel_read_nonblocking(st_.Channel(), in.data() + at, static_cast<std::uint32_t>(want), 0);
  if (n < 0) {
    // Drops the unfilled bytes, which would otherwise be parsed as part of an answer.
    in.resize(at);
    lost();
  }
  in.resize(at + static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

void RawPackets::lost() {
  auto& conn = st_.Conn();
  if (!conn.Alive()) throw conn.Broken(ssh_get_error(conn.Raw()));
  throw SshError(std::string("the SFTP channel failed: ") + ssh_get_error(conn.Raw()));
}

}  // namespace machine::detail
