/*
 * Turns JSON values into compact text by appending to a string the caller owns. AppendJson walks a
 * value recursively and passes strings to AppendJsonString and numbers to appendInteger or
 * appendDouble. The public AppendJsonNumber overloads use the same two helpers, so text written
 * piece by piece matches text written from a whole value. No state is kept between calls, and the
 * output is not cleared first: new text follows what is already there.
 */
#include "base/utils/json_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace utils {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence that starts at s[i] (2 to 4), or,
// negated, the length of its maximal invalid prefix (at least 1).
int sequenceLength(std::string_view s, std::size_t i) {
  // Without the cast, a byte such as 0xC3 would be negative where char is signed and fail the
  // range tests below.
  const auto b = static_cast<unsigned char>(s[i]);
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Continuation bytes, 0xC0, 0xC1 and 0xF5 upward cannot start a sequence, so one byte is given
    // up.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    const auto c = static_cast<unsigned char>(s[i + k]);
    // The byte that fails is not counted, as it may start something valid itself: E2 82 41 gives
    // -2, and the caller then reads 41 as the letter A.
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return -k;
  }
  return need + 1;
}

void appendEscape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(u, sizeof u);
    }
  }
}

void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char text[64];
  const double a = std::fabs(d);
  // Zero needs its own test because it lies below 1e-6. In this range the fixed form takes at most
  // 21 integer digits, or 0.00000 and 17 more digits, so it fits the buffer.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    out.append(text, std::to_chars(text, text + sizeof text, d, std::chars_format::fixed).ptr);
    return;
  }
  char* end = std::to_chars(text, text + sizeof text, d, std::chars_format::scientific).ptr;
  // 1e-07 -> 1e-7: the exponent without leading zeros.
  char* exp = static_cast<char*>(std::memchr(text, 'e', static_cast<std::size_t>(end - text))) + 2;
  // exp now points past the "e" and the sign. The loop stops before the last digit, so the
  // exponent cannot become empty.
  char* digits = exp;
  while (digits + 1 < end && *digits == '0') ++digits;
  out.append(text, exp);
  out.append(digits, end);
}

template <class Int>
void appendInteger(std::string& out, Int v) {
  // The longest 64-bit integers take 20 characters, sign included.
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, v).ptr);
}

// Bytes that stand for themselves in a JSON string.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // Plain bytes and valid sequences only advance i and are copied together later. After an escape
  // or a replacement, run must move past the bytes it stood for, or they would be written as well.
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const int len = sequenceLength(s, i);
      if (len > 0) {
        i += static_cast<std::size_t>(len);
        continue;
      }
      out.append(s.data() + run, i - run);
      out += kReplacement;
      i += static_cast<std::size_t>(-len);
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    appendEscape(out, c);
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void AppendJsonNumber(std::string& out, std::int64_t v) { appendInteger(out, v); }

void AppendJsonNumber(std::string& out, std::uint64_t v) { appendInteger(out, v); }

void AppendJsonNumber(std::string& out, double v) { appendDouble(out, v); }

void AppendJson(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: appendInteger(out, v.get_int64()); return;
    case boost::json::kind::uint64: appendInteger(out, v.get_uint64()); return;
    case boost::json::kind::double_: appendDouble(out, v.get_double()); return;
    case boost::json::kind::string: AppendJsonString(out, v.get_string()); return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendJson(out, e);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, kv.key());
        out += ':';
        AppendJson(out, kv.value());
      }
      out += '}';
      return;
    }
  }
}

std::string Serialize(const boost::json::value& v) {
  std::string out;
  AppendJson(out, v);
  return out;
}

}  // namespace utils
