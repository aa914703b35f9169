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
// Inside a parameter expansion ${...} the value is quoted for its part: a
// default or alternative word (${x:-VALUE}), a pattern (${x#VALUE},
// ${x/VALUE/...}) and a replacement (${x/.../VALUE}) take it as data. Where
// the expansion stands inside "..." or a here-document body, a word gets "}"
// escaped too, ' written as "'" and "" between a ( and a < or > before it
// (bash pairs quotes and the parentheses of <( and >( there though it prints
// them); a pattern or a replacement gets a backslash before every punctuation
// byte.
//
// Some places are evaluated as arithmetic, where bash reads an array
// subscript such as x[$(cmd)] by running cmd even when it came in quoted:
// $((...)), ((...)), the operands of -eq, -ne, -lt, -le, -gt and -ge and of -v
// and -R inside [[ ... ]] (also -v, -R of [ and test), the arguments of let,
// unset, read, mapfile and readarray (but for the text of -p, -d and -i and
// the word after a redirection), the name after printf -v, the names of
// declare, typeset and local, the values of these under -i or -n and those
// of export and readonly for such names, assignments to names declared so in the script (also the elements of
// NAME=( ... )), array subscripts (a[...]=, ${a[...]}), the name part of
// ${...} and substring offsets ${s:...}; and whatever stands inside these,
// such as a "..." or a $(...) whose output the arithmetic reads. Only a
// decimal whole number (an optional sign, digits, within 64 bits) stands
// there; it goes in unquoted in its plain form (leading zeros and "+"
// dropped; a negative number in parentheses where they are no command text).
// Anything else is refused with ShellQuoteError, also when [[ ... ]] reveals
// the place only by the operator that follows the value.
//
// Places where no quoting keeps a value data are refused with
// ShellQuoteError: right after a backslash or a "$" (the shell would join
// them with the value's first character), inside `...` (whose text the shell
// reads twice; $(...) takes values), in a here-document delimiter, and a
// value with a line break in a here-document body, in an expansion inside
// one, or in a comment (a line break ends a comment, and a line may end a
// here-document). So is every value after text whose reading this scanner
// does not follow: "<<" inside parentheses (a shift or a here-document), "<<"
// or a "#" after a blank inside ((...)) (a POSIX sh reads it as two
// subshells), $[...], a "case" inside $(...) (whose patterns end in a bare
// ")"), a single quote inside arithmetic, quotes inside a ${...} that stands
// in "...", an operator of ${...} it does not know, an expansion that spans
// lines of a here-document, and ((...)) or $((...)) that end in a single ")".
#include <set>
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
    Arith,           // $((...)) or ((...))
    Brace,           // ${...}
    Backtick,        // `...`, read up to its closing backtick
    Single,          // '...'
    Double,          // "..."
    Ansi,            // $'...'
    Comment,         // # up to the end of the line
    Heredoc,         // body of a here-document with an unquoted delimiter
    QuotedHeredoc,   // body of a here-document with a quoted delimiter
  };
  // The part of ${...} being read.
  enum class Part { Name, Index, AfterName, Colon, Offset, Op, Word, Pattern, Replacement };
  // The builtin whose arguments a Command frame is reading.
  enum class Builtin { None, Let, Names, Printf, Declare, Test, Cond };
  // The word of command text being read.
  struct Word {
    std::string text;      // its unquoted bytes
    bool begun = false;
    bool quoted = false;   // a quote, escape or expansion is part of it
    bool arith = false;    // an argument read as arithmetic or as a name
    bool nonInt = false;   // holds a value that is not a plain whole number
    bool hasEq = false;    // an unquoted "=" was read
    bool assign = false;   // a NAME= assignment
    std::string name;      // the NAME of NAME= or NAME[...]=
    int bracket = 0;       // "[" of a subscript not yet closed
  };
  struct Frame {
    Kind kind = Kind::Command;
    bool subst = false;     // Command opened by $(; Arith opened by $((
    bool fresh = false;     // nothing read yet since $(
    bool arith = false;     // values here must be whole numbers
    int depth = 0;          // open parentheses inside a Command or Arith
    std::string delim;      // here-document delimiter
    bool stripTabs = false; // <<- here-document
    // Command
    Word word;
    Builtin builtin = Builtin::None;
    bool cmdPos = true;     // the next word names the command
    bool declInt = false;   // declare -i / -n
    bool declNames = false; // declare, typeset, local: a NAME[...] of theirs is evaluated
    bool prevNonInt = false;// the word before held a value that is no whole number
    bool lastOpen = false;  // the last byte was "(" (a second one opens ((...)))
    bool lastRedirect = false;  // the last byte was "<" or ">" (">&" goes on)
    int compound = 0;       // the depth of the "(" of NAME=( ... ); 0: none open
    bool compoundArith = false;  // ... whose elements are arithmetic (NAME declared -i)
    // Arith
    bool closing = false;   // ")" read at depth 0
    char prev = 0;          // the last byte read in ((...))
    // Brace
    Part part = Part::Name;
    bool quotedBrace = false;  // stands inside "..." or a here-document body
    bool prefix = false;       // # or ! read before the name
    std::size_t nameLen = 0;
    bool digits = false;       // the name is a positional parameter
    char op = 0;               // the operator after the name
    bool patternBegun = false;
  };
  struct PendingHeredoc {
    std::string delim;
    bool quoted = false;
    bool stripTabs = false;
  };

  static Frame frame(Kind kind, bool subst = false);
  void push(Frame f);
  void step(char c);
  void command(char c);
  void arithmetic(char c);
  void brace(char c);
  void braceOperator(char c);
  void braceQuote(char c);
  bool expansion(char c, bool ansi);
  bool escapeOrExpansion(char c);
  bool afterEscapeOrDollar(char c, bool ansi);
  void finishWord(Frame& f);
  void endCommand(Frame& f);
  bool arithHere() const;
  bool insideHeredoc() const;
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
  std::set<std::string> intNames_;       // names declared -i or -n in the script
  std::string lost_;     // why the place of later values cannot be told; empty: it can
};

}  // namespace utils
