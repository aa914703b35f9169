#pragma once
// Quoting values for a POSIX shell command line (sh, dash, bash).
//
// A script is text written by an operator with values put in at chosen
// places. ShellScanner reads the script's own text as the shell will and so
// knows, at each place, which quoting context the shell is in there; Quote
// then writes the value so that the shell reads back exactly the value, as
// data, in that context:
//
//   command text (also inside $(...))     one single-quoted word: 'it'\''s'
//   inside "..."                          a backslash before each ", $, ` and backslash
//   inside '...'                          each ' written as '\''
//   inside $'...' (bash)                  the string closed, the value as a quoted word, $' again
//   here-document body (<<EOF)            a backslash before each $, ` and backslash
//   quoted here-document body (<<'EOF')   as it is
//   comment                               as it is
//
// A quoted value leaves the context as it found it, so the text that follows
// is read as the script's author meant.
//
// Places where no quoting keeps a value data are refused with
// ShellQuoteError: right after a backslash or a "$" (the shell would join
// them with the value's first character), inside `...` (whose text the shell
// reads twice; $(...) takes values), in a here-document delimiter, and a
// value with a line break in a here-document body or a comment (a line break
// ends a comment, and a line may end a here-document). So is every value after
// text whose reading this scanner does not follow: "<<" inside parentheses
// (a shift or a here-document), $[...], and a "case" inside $(...) (whose
// patterns end in a bare ")").
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

class ShellQuoteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ShellScanner {
 public:
  ShellScanner();

  /// Reads text that goes into the command line as it stands.
  void Literal(std::string_view text);
  /// The value written for the place the scanner is at. Throws
  /// ShellQuoteError where a value cannot stand.
  std::string Quote(std::string_view value);

 private:
  enum class Kind {
    Command,         // shell command text (the top level or $(...))
    Backtick,        // `...`, read up to its closing backtick
    Single,          // '...'
    Double,          // "..."
    Ansi,            // $'...'
    Comment,         // # up to the end of the line
    Heredoc,         // body of a here-document with an unquoted delimiter
    QuotedHeredoc,   // body of a here-document with a quoted delimiter
  };
  struct Frame {
    Kind kind = Kind::Command;
    bool subst = false;     // Command opened by $(
    bool fresh = false;     // nothing read yet since $(
    bool arith = false;     // $((...)): << is a shift there
    int depth = 0;          // open parentheses inside a Command
    std::string delim;      // here-document delimiter
    bool stripTabs = false; // <<- here-document
  };
  struct PendingHeredoc {
    std::string delim;
    bool quoted = false;
    bool stripTabs = false;
  };

  static Frame frame(Kind kind, bool subst = false);
  void step(char c);
  void command(char c);
  void heredocWord(char c);
  void heredocLine(char c);
  void startHeredocs();
  std::string quoteInner(std::string_view value) const;
  Frame& top() { return stack_.back(); }

  std::vector<Frame> stack_;
  bool escape_ = false;      // the last byte was an unquoted backslash
  bool dollar_ = false;      // the last byte was a "$" that may start $( or $'
  bool wordStart_ = true;    // a # here would start a comment
  int lt_ = 0;               // "<" seen in a row in command text
  // Reading a here-document delimiter after "<<".
  bool inWord_ = false;
  bool wordBegun_ = false;
  char wordQuote_ = 0;
  bool wordEscape_ = false;
  PendingHeredoc word_;
  std::vector<PendingHeredoc> pending_;  // bodies that start at the next line
  std::string line_;                     // the current line of a here-document body
  bool lineHasValue_ = false;
  std::string cmdWord_;  // the unquoted word being read in command text
  std::string lost_;     // why the place of later values cannot be told; empty: it can
};

}  // namespace utils
