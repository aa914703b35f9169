/*
 * Builds the header value in up to two passes over the bytes of the name: a quoted ASCII form,
 * then, if that differs from the name, a percent-encoded one.
 */
#include "base/httpx/content_disposition.hpp"

namespace httpx {

namespace {

bool printableAscii(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// The characters an RFC 5987 value carries unencoded.
bool attrChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '&': case '+': case '-': case '.': case '^': case '_': case '`': case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string AttachmentDisposition(std::string_view filename) {
  std::string fallback;
  for (const char ch : filename) {
    const auto c = static_cast<unsigned char>(ch);
    fallback += printableAscii(c) && c != '"' && c != '\\' ? ch : '_';
  }
  std::string out = "attachment; filename=\"" + fallback + "\"";
  // The name a"b.txt gives filename="a_b.txt" and, below, filename*=UTF-8''a%22b.txt.
  if (fallback == filename) return out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "; filename*=UTF-8''";
  for (const char ch : filename) {
    // Unsigned, so that a byte such as 0xC3 gives the kHex indexes 12 and 3, never a negative one.
    const auto c = static_cast<unsigned char>(ch);
    if (attrChar(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace httpx
