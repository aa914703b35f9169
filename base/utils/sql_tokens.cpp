#include "base/utils/sql_tokens.hpp"

#include <algorithm>

namespace utils {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Bytes of UTF-8 sequences count as letters, as they do in unquoted names.
bool isWordChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return isDigit(c) || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == '$' || u >= 0x80;
}

struct Quoted {
  std::size_t end;   // index after the closing quote (the text's size when there is none)
  bool closed;
};

// Reads the quoted text that starts at open; a doubled quote stands for one.
Quoted readQuoted(std::string_view s, std::size_t open, bool backslashEscapes) {
  const char q = s[open];
  std::size_t k = open + 1;
  while (k < s.size()) {
    if (backslashEscapes && s[k] == '\\') {
      k += 2;
      continue;
    }
    if (s[k] == q) {
      if (k + 1 < s.size() && s[k + 1] == q) {
        k += 2;
        continue;
      }
      return {k + 1, true};
    }
    ++k;
  }
  return {s.size(), false};
}

std::size_t lineEnd(std::string_view s, std::size_t from) {
  const auto k = s.find_first_of("\n\r", from);
  return k == std::string_view::npos ? s.size() : k + 1;
}

// A number ends at its last digit, or at the last digit of an exponent.
std::size_t numberEnd(std::string_view s, std::size_t k) {
  const auto at = [&](std::size_t i) { return i < s.size() ? s[i] : '\0'; };
  while (isDigit(at(k))) ++k;
  if (at(k) == 'e' || at(k) == 'E') {
    const std::size_t sign = (at(k + 1) == '+' || at(k + 1) == '-') ? 1 : 0;
    if (isDigit(at(k + 1 + sign))) {
      k += 1 + sign;
      while (isDigit(at(k))) ++k;
    }
  }
  return k;
}

}  // namespace

std::vector<SqlToken> SqlTokens(std::string_view sql, bool backslashEscapes) {
  std::vector<SqlToken> out;
  const std::size_t n = sql.size();
  const auto at = [&](std::size_t i) { return i < n ? sql[i] : '\0'; };
  bool executable = false;  // inside /*! ... */
  std::size_t i = 0;
  while (i < n) {
    const char c = sql[i];
    if (isBlank(c)) {
      ++i;
    } else if (c == '\'' || c == '"' || c == '`') {
      const auto q = readQuoted(sql, i, backslashEscapes && c != '`');
      if (c != '\'') out.push_back({SqlTokenKind::QuotedName, sql.substr(i + 1, q.end - i - 1 - (q.closed ? 1 : 0))});
      i = q.end;
    } else if (c == '#' || (c == '-' && at(i + 1) == '-' && (i + 2 == n || isBlank(sql[i + 2])))) {
      i = lineEnd(sql, i);
    } else if (c == '/' && at(i + 1) == '*') {
      const std::size_t marker = at(i + 2) == '!' ? 3 : (at(i + 2) == 'M' && at(i + 3) == '!') ? 4 : 0;
      if (marker > 0) {
        // The version the comment names is part of its marker.
        i += marker;
        while (isDigit(at(i))) ++i;
        executable = true;
      } else {
        const auto close = sql.find("*/", i + 2);
        i = close == std::string_view::npos ? n : close + 2;
      }
    } else if (executable && c == '*' && at(i + 1) == '/') {
      executable = false;
      i += 2;
    } else if (isWordChar(c)) {
      std::size_t end = i;
      if (isDigit(c)) {
        end = numberEnd(sql, i);
      } else {
        while (end < n && isWordChar(sql[end])) ++end;
      }
      out.push_back({SqlTokenKind::Word, sql.substr(i, end - i)});
      i = end;
    } else {
      out.push_back({SqlTokenKind::Symbol, sql.substr(i, 1)});
      ++i;
    }
  }
  return out;
}

bool SqlTextIs(const SqlToken& t, std::string_view upper) {
  return std::ranges::equal(t.Text, upper, [](char a, char b) { return (a >= 'a' && a <= 'z' ? a - 32 : a) == b; });
}

}  // namespace utils
