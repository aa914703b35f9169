/*
 * Steps through UTF-8 by hand and builds counting, slicing and searching on that step. StrLen and
 * runeOffsets both advance by runeLen, so positions from UnicodeIndex can be passed straight to
 * SubString. ReverStrTemplate depends on this: it measures with StrLen and UnicodeIndex, then cuts
 * with SubString, whose range check also reports a text that does not fit.
 */
#include "base/utils/str_utils.hpp"

#include <charconv>
#include <stdexcept>
#include <vector>

namespace utils {
namespace {

bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

/// Length of the valid UTF-8 sequence starting at s[i], or 1 when the byte
/// there does not start one (overlong forms, surrogates and values beyond
/// U+10FFFF are not valid).
std::size_t runeLen(std::string_view s, std::size_t i) {
  // Past the end this gives 0, which is no continuation byte, so a sequence cut off by the end of
  // the text counts as single bytes.
  const auto at = [&](std::size_t k) -> unsigned char { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  const unsigned char c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return isCont(at(1)) ? 2 : 1;
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte's range is narrowed to rule out overlong forms after E0 and surrogates after
    // ED: ED A0 80 gives 1, not 3.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && isCont(at(2)) ? 3 : 1;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && isCont(at(2)) && isCont(at(3)) ? 4 : 1;
  }
  return 1;
}

/// Byte offset of every code point, plus the end of the text.
std::vector<std::size_t> runeOffsets(std::string_view s) {
  std::vector<std::size_t> offs;
  for (std::size_t i = 0; i < s.size(); i += runeLen(s, i)) offs.push_back(i);
  // The extra entry lets SubString use n as an end index; an empty text gives just {0}, so n is 0.
  offs.push_back(s.size());
  return offs;
}

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::size_t StrLen(std::string_view str) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < str.size(); i += runeLen(str, i)) ++n;
  return n;
}

std::optional<long long> ParseInt(std::string_view text) {
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+') {
    ++b;
    // from_chars takes a minus sign itself, so without this check "+-5" would be read as -5.
    if (b != e && *b == '-') return std::nullopt;
  }
  long long v = 0;
  const auto [p, err] = std::from_chars(b, e, v);
  // p stops at the first character that is no digit, so "12a" fails here even though from_chars
  // succeeded.
  if (err != std::errc() || p != e) return std::nullopt;
  return v;
}

std::string StrTrim(std::string_view str, std::string_view cutset) {
  const auto b = str.find_first_not_of(cutset);
  if (b == std::string_view::npos) return {};
  return std::string(str.substr(b, str.find_last_not_of(cutset) - b + 1));
}

std::string SubString(std::string_view str, long begin, long end) {
  const auto offs = runeOffsets(str);
  const long n = static_cast<long>(offs.size()) - 1;
  if (begin < 0) begin = 0;
  if (begin > n) begin = n;
  if (end > n) end = n;
  // Checked after clamping: on a text of 3, (5, 9) becomes (3, 3) and gives an empty string, while
  // (2, 1) throws.
  if (end < 0 || end < begin) {
    throw std::out_of_range("SubString: end " + std::to_string(end) + " out of range [" + std::to_string(begin) +
                            ", " + std::to_string(n) + "]");
  }
  return std::string(str.substr(offs[begin], offs[end] - offs[begin]));
}

long UnicodeIndex(std::string_view str, std::string_view substr) {
  const auto pos = str.find(substr);
  if (pos == std::string_view::npos) return -1;
  return static_cast<long>(StrLen(str.substr(0, pos)));
}

std::string Case2Camel(std::string_view name) {
  std::string out;
  bool afterSeparator = true;
  for (char c : name) {
    // An underscore becomes a blank, which starts a new word and is then dropped; other separators
    // such as '-' start a word but stay.
    if (c == '_') c = ' ';
    if (afterSeparator && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const bool ascii = static_cast<unsigned char>(c) < 0x80;
    afterSeparator = isAsciiSpace(c) || (ascii && !isAsciiAlnum(c));
    if (c != ' ') out.push_back(c);
  }
  return out;
}

void ReverStrTemplate(std::string_view temp, std::string_view str, std::map<std::string, std::any>& res) {
  std::string tmpl(temp), text(str);
  for (;;) {
    const auto a = tmpl.find('{');
    const auto b = tmpl.find('}');
    if (a == std::string::npos || b == std::string::npos || b < a) {
      throw std::invalid_argument("ReverStrTemplate: template without a placeholder: " + tmpl);
    }
    const std::string name = tmpl.substr(a + 1, b - a - 1);
    std::string rest = StrTrim(std::string_view(tmpl).substr(b + 1));
    const auto nextOpen = rest.find('{');
    const std::string_view lit = std::string_view(rest).substr(0, nextOpen);
    // A missing literal gives -1, which makes SubString throw. An empty one, at the end or between
    // adjacent placeholders, lets the value run to the end of the text.
    const long end = lit.empty() ? static_cast<long>(StrLen(text)) : UnicodeIndex(text, lit);
    const long at = static_cast<long>(StrLen(std::string_view(tmpl).substr(0, a)));
    const std::string value = StrTrim(SubString(text, at, end));
    res[name] = value;
    if (nextOpen == std::string::npos) return;
    const long p = UnicodeIndex(text, value);
    // The text keeps the literal after the value, as rest does, and both are trimmed so they line
    // up: "{a}-{b}" on "x-y" goes on with "-{b}" on "-y".
    text = StrTrim(SubString(text, p + static_cast<long>(StrLen(value)), static_cast<long>(StrLen(text))));
    tmpl = std::move(rest);
  }
}

}  // namespace utils
