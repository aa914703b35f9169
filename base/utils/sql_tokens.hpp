#pragma once
// Reading SQL text as the MySQL and MariaDB lexers do, far enough to see the
// words of a statement.
//
// String literals and ordinary comments (/* ... */, "-- " and "#" to the end
// of the line) are no part of the statement's words; the text of executable
// comments (/*! ... */, /*!50100 ... */, /*M! ... */) is, whatever version
// they name. Where the servers' reading depends on the session's SQL mode the
// tokens cover both readings:
//
//   "..."     a string, or a name under ANSI_QUOTES: given as a QuotedName
//   \ in a string literal   an escape, or a plain character under
//             NO_BACKSLASH_ESCAPES: chosen by the caller (backslashEscapes)
//
// A comment ends at a line feed or a carriage return, "-- " needs a blank
// after the dashes, and a number ends its word ("1.5into" is 1.5 and into,
// as the servers read it): where this reading differs from a server's, it
// sees more statement text than the server, never less.
#include <string_view>
#include <vector>

namespace utils {

enum class SqlTokenKind {
  Word,        // a keyword, an unquoted name or a number
  QuotedName,  // `name` or "name", without its quotes (doubled quotes left as written)
  Symbol,      // one character of punctuation or an operator
};

struct SqlToken {
  SqlTokenKind Kind;
  std::string_view Text;  // a view into the text given to SqlTokens
};

/// The tokens of sql in order. backslashEscapes: a backslash in a string
/// literal escapes the next character (the servers' default).
std::vector<SqlToken> SqlTokens(std::string_view sql, bool backslashEscapes = true);

/// Whether the token's text is upper (given in capitals), ASCII letters
/// compared without regard to case as the servers compare keywords and the
/// names of built-in functions.
bool SqlTextIs(const SqlToken& t, std::string_view upper);

}  // namespace utils
