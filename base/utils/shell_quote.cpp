/*
 * Follows a shell script byte by byte with a stack of frames, one for each open quoting or
 * expansion context, and writes values to suit the frame on top. Literal feeds script text through
 * step, which reads each byte by the rules of the top frame, pushing where a context opens and
 * popping where it closes. Quote escapes for that frame, or demands a whole number where arithHere
 * sees arithmetic, then updates the state as if the value had been read. Calls must therefore
 * follow the order of the script. Once lost_ is set it stays set, and every later Quote throws.
 */
#include "base/utils/shell_quote.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

namespace utils {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Ends a word in command text.
bool endsWord(char c) {
  return isBlank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }

bool isName(std::string_view s) {
  if (s.empty() || !isNameStart(s.front())) return false;
  for (char c : s)
    if (!isNameChar(c)) return false;
  return true;
}

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (word == w) return true;
  return false;
}

/// The plain form of a decimal whole number within 64 bits ("+007" -> "7");
/// nothing when value is none.
std::optional<std::string> wholeNumber(std::string_view value) {
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  if (value.empty()) return std::nullopt;
  for (char c : value)
    if (!isDigit(c)) return std::nullopt;
  while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
  // Leading zeros are gone by now; shell arithmetic would read "010" as octal 8.
  std::uint64_t magnitude = 0;
  // Only digits are left, so the one failure possible here is a number too big for 64 unsigned
  // bits.
  if (std::from_chars(value.data(), value.data() + value.size(), magnitude).ec != std::errc()) return std::nullopt;
  // The negative range reaches one further: "-9223372036854775808" passes, the same digits without
  // the sign do not.
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return std::nullopt;
  // Also drops the sign of "-0".
  if (magnitude == 0) return "0";
  return (negative ? "-" : "") + std::string(value);
}

std::string escaped(std::string_view value, std::string_view special) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Every punctuation byte: a pattern or a replacement inside "${...}" reads
// each of them after a backslash as itself.
constexpr std::string_view kPunctuation = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

/// A word of ${...} inside "..." or a here-document body. bash pairs single
/// quotes and the parentheses of <( and >( there though it prints them, and a
/// backslash before them stays: a ' goes in as "'", and an empty "" parts a
/// ( from a < or > before it (also one of the script's text).
std::string braceWordEscaped(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    if (c == '\'') {
      out += "\"'\"";
      continue;
    }
    // The ( and the < or > each bring their own "", because the partner may come from the script's
    // text. A value <(a thus becomes <""""(a.
    if (c == '(') out += "\"\"";
    if (std::string_view("\"$`\\}").find(c) != std::string_view::npos) out += '\\';
    out += c;
    if (c == '<' || c == '>') out += "\"\"";
  }
  return out;
}

std::string singleQuoteEscaped(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    if (c == '\'') {
      // A backslash means nothing inside '...', so the quotes are closed, an escaped ' is put
      // outside them, and they are opened again.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

void noLineBreak(std::string_view value, const char* where) {
  if (value.find('\n') != std::string_view::npos) {
    throw ShellQuoteError(std::string("a value with a line break cannot stand in ") + where);
  }
}

}  // namespace

// This bottom frame has subst false, so a stray ")" cannot pop it and the stack never runs empty.
ShellScanner::ShellScanner() { stack_.push_back(frame(Kind::Command)); }

ShellScanner::Frame ShellScanner::frame(Kind kind, bool subst) {
  Frame f;
  f.kind = kind;
  f.subst = subst;
  f.fresh = subst;
  return f;
}

void ShellScanner::push(Frame f) {
  // What stands inside arithmetic is arithmetic too: the text a $(...) or a
  // "..." there gives is evaluated with it.
  f.arith = f.arith || arithHere();
  // Only the frame directly below counts. In "${a:-${b}}" the inner ${...} is quoted through the
  // outer one, while in "$(echo ${b})" the $(...) between starts unquoted text again.
  if (f.kind == Kind::Brace) {
    const Frame& outer = top();
    f.quotedBrace = outer.kind == Kind::Double || outer.kind == Kind::Heredoc ||
                    (outer.kind == Kind::Brace && outer.quotedBrace);
  }
  stack_.push_back(std::move(f));
}

// Leaves the top frame out: a place directly in a body does not count, a $(...) or ${...} opened
// within that body does.
bool ShellScanner::insideHeredoc() const {
  for (std::size_t i = 0; i + 1 < stack_.size(); ++i)
    if (stack_[i].kind == Kind::Heredoc || stack_[i].kind == Kind::QuotedHeredoc) return true;
  return false;
}

// Tells whether the shell would evaluate a value at the current place, as arithmetic or as a name.
// Quote asks this before it looks at the kind of quoting.
bool ShellScanner::arithHere() const {
  const Frame& f = stack_.back();
  if (f.arith) return true;
  switch (f.kind) {
    case Kind::Arith:
      return true;
    case Kind::Brace:
      // Just the three data parts take free text; the name, a subscript, an offset and the places
      // between them ask for a number.
      return f.part != Part::Word && f.part != Part::Pattern && f.part != Part::Replacement;
    case Kind::Command: {
      const Word& w = f.word;
      if (w.arith || w.bracket > 0) return true;
      // Elements of NAME=( ... ) go by what was known of NAME when its "(" was read.
      if (f.compound != 0) return f.compoundArith;
      if (f.builtin == Builtin::Declare) {
        // After "declare -i n=" the value is arithmetic and after a bare "declare " it is a name,
        // but after "local x=" it is data unless x is in intNames_.
        return w.hasEq ? f.declInt || intNames_.count(w.name) > 0 : f.declNames;
      }
      return w.assign && intNames_.count(w.name) > 0;
    }
    default:
      return false;
  }
}

void ShellScanner::Literal(std::string_view text) {
  for (char c : text) step(c);
}

// After a "$" where expansions happen; true when c opened a frame.
bool ShellScanner::expansion(char c, bool ansi) {
  switch (c) {
    case '(':
      push(frame(Kind::Command, true));
      wordStart_ = true;
      return true;
    case '{':
      push(frame(Kind::Brace));
      return true;
    case '\'':
      if (!ansi) return false;
      push(frame(Kind::Ansi));
      return true;
    case '[':
      lost_ = "a value cannot stand after $[...] in the script";
      return false;
    default:
      return false;
  }
}

// The byte after a backslash (taken as it is) or after a "$" (which may open
// an expansion); true when c is used up.
bool ShellScanner::afterEscapeOrDollar(char c, bool ansi) {
  if (escape_) {
    escape_ = false;
    return true;
  }
  if (!dollar_) return false;
  dollar_ = false;
  return expansion(c, ansi);
}

// A backslash, a "$" or a backquote inside arithmetic or ${...}; true when c
// was one.
bool ShellScanner::escapeOrExpansion(char c) {
  switch (c) {
    case '\\':
      escape_ = true;
      return true;
    case '$':
      dollar_ = true;
      return true;
    case '`':
      push(frame(Kind::Backtick));
      return true;
    default:
      return false;
  }
}

void ShellScanner::step(char c) {
  Frame& f = top();
  // The shell reads a here-document's lines before it reads what they hold.
  if (c == '\n' && f.kind != Kind::Heredoc && f.kind != Kind::QuotedHeredoc && insideHeredoc())
    lost_ = "a value cannot stand after an expansion that spans lines of a here-document";
  switch (f.kind) {
    case Kind::Single:
      if (c == '\'') stack_.pop_back();
      return;
    case Kind::Ansi:
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '\'') {
        stack_.pop_back();
      }
      return;
    case Kind::Backtick:
      // Only a backslash counts until the closing backtick.
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '`') {
        stack_.pop_back();
      }
      return;
    case Kind::Comment:
      if (c == '\n') {
        stack_.pop_back();
        step(c);  // the line break ends the command line as well
      }
      return;
    case Kind::Double:
      if (afterEscapeOrDollar(c, false)) return;
      if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        stack_.pop_back();
      } else if (c == '`') {
        push(frame(Kind::Backtick));
      } else if (c == '$') {
        dollar_ = true;
      }
      return;
    case Kind::Heredoc:
      // An escaped line break goes into line_ without ending it, so the text after it is not taken
      // for a delimiter line of its own.
      if (escape_) {
        escape_ = false;
        line_ += c;
        return;
      }
      if (dollar_) {
        dollar_ = false;
        if (expansion(c, false)) {
          line_ += c;
          return;
        }
      }
      if (c == '\\') {
        escape_ = true;
        line_ += c;
      } else if (c == '`') {
        line_ += c;
        push(frame(Kind::Backtick));
      } else {
        if (c == '$') dollar_ = true;
        heredocLine(c);
      }
      return;
    case Kind::QuotedHeredoc:
      heredocLine(c);
      return;
    case Kind::Arith:
      arithmetic(c);
      return;
    case Kind::Brace:
      brace(c);
      return;
    case Kind::Command:
      command(c);
      return;
  }
}

void ShellScanner::command(char c) {
  if (inWord_) {
    heredocWord(c);
    // The byte that ended the delimiter is still command text and is read below; in "<<EOF" at the
    // end of a line it is the line break that starts the body.
    if (inWord_) return;
  }
  // f refers into stack_, which a push may move, so the branches that push or pop return without
  // touching f again.
  Frame& f = top();
  // Both flags last for one byte only, so "((" opens arithmetic while "( (" opens two subshells.
  const bool lastOpen = f.lastOpen;
  const bool lastRedirect = f.lastRedirect;
  f.lastOpen = false;
  f.lastRedirect = false;
  if (escape_) wordStart_ = false;
  if (afterEscapeOrDollar(c, true)) return;
  if (f.fresh) {
    f.fresh = false;
    if (c == '(') {
      // The frame changes its kind in place and keeps subst true, by which arithmetic() tells
      // $((...)) from ((...)).
      f.kind = Kind::Arith;  // $((
      return;
    }
  }
  // Two "<" are settled only by the byte after them, since "<<<" is a here-string and has no body.
  if (lt_ == 2 && c != '<' && f.depth > 0) {
    lt_ = 0;
    lost_ = "a value cannot stand after \"<<\" inside parentheses in the script (a shift or a here-document)";
  } else if (lt_ == 2 && c != '<') {
    // "<<": a here-document; its delimiter word follows.
    lt_ = 0;
    inWord_ = true;
    wordBegun_ = false;
    wordQuote_ = 0;
    wordEscape_ = false;
    word_ = PendingHeredoc{};
    if (c == '-') {
      word_.stripTabs = true;
      return;
    }
    heredocWord(c);
    if (inWord_) return;
  } else if (c != '<') {
    lt_ = 0;
  }
  Word& w = f.word;
  if (endsWord(c)) {
    // NAME=( opens the elements of an array, arithmetic when NAME is declared -i.
    const bool compound = c == '(' && !w.name.empty() && !w.text.empty() && w.text.back() == '=' && f.compound == 0;
    // Worked out before finishWord, which clears the word and its name.
    const bool compoundArith =
        compound && (intNames_.count(w.name) > 0 || (f.builtin == Builtin::Declare && f.declInt));
    finishWord(f);
    if (compound) {
      // This is the depth the "(" is about to reach in the switch below, where f.compound ==
      // f.depth then marks it as the array's own.
      f.compound = f.depth + 1;
      f.compoundArith = compoundArith;
    }
  } else {
    w.begun = true;
    if (c == '\'' || c == '"' || c == '`' || c == '$' || c == '\\') {
      // What the quotes or the expansion hold goes to other frames and never into text, so text
      // may be compared with a keyword only while quoted is false.
      w.quoted = true;
    } else {
      if (c == '[' && !w.quoted && (w.bracket > 0 || w.text.empty() || isName(w.text))) {
        ++w.bracket;  // a subscript: a[...]= or [...]= in ( ... )
      } else if (c == ']' && w.bracket > 0) {
        --w.bracket;
      } else if (c == '=' && !w.hasEq) {
        w.hasEq = true;
        if (!w.quoted && w.bracket == 0) {
          std::string_view name = w.text;
          // Cuts the subscript and the "+" off: "a[1]+" and "a+" both give "a".
          name = name.substr(0, name.find('['));
          if (!name.empty() && name.back() == '+') name.remove_suffix(1);
          if (isName(name)) {
            w.name = std::string(name);
            // NAME=... assigns only ahead of the command's name; in "echo n=5" the name is noted
            // but assign stays false.
            w.assign = f.cmdPos;
          }
        }
      }
      w.text += c;
    }
  }
  switch (c) {
    case '\\':
      escape_ = true;
      return;
    case '\'':
      push(frame(Kind::Single));
      wordStart_ = false;
      return;
    case '"':
      push(frame(Kind::Double));
      wordStart_ = false;
      return;
    case '`':
      push(frame(Kind::Backtick));
      wordStart_ = false;
      return;
    case '$':
      dollar_ = true;
      wordStart_ = false;
      return;
    case '(':
      if (lastOpen) {
        // ((...)): arithmetic in bash, two subshells in a POSIX sh.
        --f.depth;
        // The first "(" has been taken off the depth again, because the new frame reads both
        // closing parentheses itself.
        push(frame(Kind::Arith));
        return;
      }
      ++f.depth;
      wordStart_ = true;
      // Array elements are no command: this "(" neither ends one nor counts as the first half of
      // "((".
      if (f.compound == f.depth) return;
      f.lastOpen = true;
      if (f.builtin != Builtin::Cond) endCommand(f);
      return;
    case ')':
      if (f.depth > 0 && f.compound == f.depth) {
        --f.depth;
        f.compound = 0;
        f.compoundArith = false;
        wordStart_ = true;
        return;
      }
      // Inner parentheses close first; only a ")" at depth 0 ends the $(...), as the second one
      // does in "$( (a) )".
      if (f.depth > 0) {
        --f.depth;
      } else if (f.subst) {
        stack_.pop_back();
        // The word goes on after the expansion, so the # in "$(x)#y" starts no comment.
        wordStart_ = false;
        return;
      }
      wordStart_ = true;
      if (f.builtin != Builtin::Cond) endCommand(f);
      return;
    case '#':
      if (wordStart_) push(frame(Kind::Comment));
      return;
    case '<':
    case '>':
      if (c == '<') lt_ = lt_ == 2 ? 0 : lt_ + 1;  // a third "<" makes a here-string
      wordStart_ = true;
      f.lastRedirect = true;
      // The word after a redirection names a file or is a here-string: no argument.
      if (f.builtin != Builtin::Cond) f.word.arith = false;
      return;
    case '&':
      wordStart_ = true;
      // After < or > the & copies a descriptor and the command goes on; elsewhere it ends the
      // command.
      if (lastRedirect) {  // >&2, <&3
        f.lastRedirect = true;
        return;
      }
      if (f.builtin != Builtin::Cond) endCommand(f);
      return;
    case ';':
    case '|':
      wordStart_ = true;
      if (f.builtin != Builtin::Cond) endCommand(f);
      return;
    case '\n':
      wordStart_ = true;
      // [[ ... ]] may go on over lines; it ends at its "]]".
      if (f.builtin != Builtin::Cond) endCommand(f);
      // A body begins on the line after its "<<", so "cat <<A <<B" waits for this line break and
      // then reads A's body before B's.
      if (!pending_.empty()) startHeredocs();
      return;
    default:
      // Of the bytes that get here, only a blank or a tab gives true.
      wordStart_ = endsWord(c);
      return;
  }
}

// Uses the word just completed to decide how the next one is read, then clears it. The switch
// handles arguments of a builtin already known; the block after it looks for the command's name.
void ShellScanner::finishWord(Frame& f) {
  Word& w = f.word;
  // Several blanks in a row end no word. Returning here keeps cmdPos and the arith mark for the
  // word still to come.
  if (!w.begun) return;
  const bool plain = !w.quoted;
  const std::string& t = w.text;
  const bool option = plain && t.size() > 1 && t[0] == '-';
  bool nextArith = false;  // the next word is read as arithmetic or as a name
  if (f.subst && plain && t == "case") lost_ = "a value cannot stand after a case inside $(...) in the script";
  switch (f.builtin) {
    case Builtin::None:
      break;
    case Builtin::Let:
      nextArith = true;
      break;
    // The last letter of the option decides: in "read -rp TEXT name" the p makes TEXT data, and
    // name after it is a name again.
    case Builtin::Names:
      // Names, but for the text of a prompt, a delimiter or a first line.
      nextArith = !(option && (t.back() == 'p' || t.back() == 'd' || t.back() == 'i'));
      break;
    case Builtin::Printf:
      nextArith = plain && t == "-v";
      break;
    case Builtin::Declare:
      if (f.compound != 0) break;  // the elements of NAME=( ... )
      if (option && t.find_first_of("in") != std::string::npos) {
        f.declInt = true;
      } else if (f.declInt) {
        // "declare -i n=5 m[2]" records n and m, so that a later "n=" or "m[0]=" takes whole
        // numbers only.
        const std::string name = w.hasEq ? w.name : t.substr(0, t.find('['));
        if (isName(name)) intNames_.insert(name);
      }
      break;
    case Builtin::Test:
      nextArith = plain && (t == "-v" || t == "-R");
      break;
    case Builtin::Cond:
      if (plain && t == "]]") {
        f.builtin = Builtin::None;
      } else if (plain && isOneOf(t, {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"})) {
        // The value was quoted before its operator was known, so the refusal comes late, out of
        // the Literal call that reads the blank or other byte after the operator.
        if (f.prevNonInt) throw ShellQuoteError("a value that is no whole number cannot stand before " + t);
        nextArith = true;
      } else {
        nextArith = plain && (t == "-v" || t == "-R");
      }
      break;
  }
  // Assignments and words such as "if" or "!" leave cmdPos set, because the command's name is
  // still to come: in "if let" it is let that counts.
  if (f.cmdPos && !w.assign &&
      !(plain && isOneOf(t, {"if", "then", "else", "elif", "do", "while", "until", "!", "{", "time", "command",
                             "builtin"}))) {
    f.cmdPos = false;
    if (plain) {
      if (t == "let") {
        f.builtin = Builtin::Let;
      } else if (isOneOf(t, {"unset", "read", "mapfile", "readarray"})) {
        f.builtin = Builtin::Names;
      } else if (t == "printf") {
        f.builtin = Builtin::Printf;
      } else if (isOneOf(t, {"declare", "typeset", "local", "export", "readonly"})) {
        f.builtin = Builtin::Declare;
        f.declNames = t != "export" && t != "readonly";
      } else if (t == "test" || t == "[") {
        f.builtin = Builtin::Test;
      } else if (t == "[[") {
        f.builtin = Builtin::Cond;
      }
      nextArith = f.builtin == Builtin::Let || f.builtin == Builtin::Names;
    }
  }
  // w is the frame's own word, so the mark is saved before the reset, and arith is set after it
  // for the word to come.
  f.prevNonInt = w.nonInt;
  w = Word{};
  w.arith = nextArith;
}

void ShellScanner::endCommand(Frame& f) {
  if (f.compound != 0) return;  // the elements of NAME=( ... ) go on over lines
  // intNames_ is left as it is, since a declaration also holds for the commands that follow.
  f.builtin = Builtin::None;
  f.declInt = false;
  f.declNames = false;
  f.cmdPos = true;
  f.prevNonInt = false;
  f.word = Word{};
}

void ShellScanner::arithmetic(char c) {
  Frame& f = top();
  const char prev = f.prev;
  f.prev = c;
  if (afterEscapeOrDollar(c, false)) return;
  // Two ")" in a row at depth 0 are needed to close. In "$(( (1) ))" the first ")" only lowers the
  // depth, the next sets closing and the last pops the frame.
  if (f.closing) {
    f.closing = false;
    if (c == ')') {
      stack_.pop_back();
      wordStart_ = false;
      return;
    }
    lost_ = "a value cannot stand after a $((...)) or ((...)) that ends in a single \")\"";
  }
  if (escapeOrExpansion(c)) return;
  switch (c) {
    case '"':
      push(frame(Kind::Double));
      return;
    case '\'':
      lost_ = "a value cannot stand after a single quote inside arithmetic";
      return;
    case '(':
      ++f.depth;
      return;
    case ')':
      if (f.depth > 0) {
        --f.depth;
      } else {
        f.closing = true;
      }
      return;
    case '<':
      // A POSIX sh reads ((...)) as command text, where << starts a here-document.
      if (!f.subst && prev == '<') lost_ = "a value cannot stand after \"<<\" inside ((...)) in the script";
      return;
    case '#':
      // ... and where # after a blank starts a comment.
      if (!f.subst && (prev == 0 || isBlank(prev) || prev == '\n' || prev == '('))
        lost_ = "a value cannot stand after a \"#\" inside ((...)) in the script";
      return;
    default:
      return;
  }
}

void ShellScanner::brace(char c) {
  Frame& f = top();
  if (afterEscapeOrDollar(c, !f.quotedBrace)) return;
  switch (f.part) {
    case Part::Name:
      // The prefix is taken once: in ${##} the first # is the prefix and the second is the
      // parameter itself.
      if (f.nameLen == 0 && !f.prefix && (c == '#' || c == '!')) {
        f.prefix = true;  // ${#x}, ${!x}
      } else if (f.nameLen == 0 && (isDigit(c) || std::string_view("@*#?-$!").find(c) != std::string_view::npos)) {
        f.nameLen = 1;
        // A name that begins with a digit goes on with digits only, as in ${12}.
        f.digits = isDigit(c);
        if (!f.digits) f.part = Part::AfterName;  // a special parameter is one byte
      } else if (f.nameLen > 0 ? (f.digits ? isDigit(c) : isNameChar(c)) : isNameStart(c)) {
        ++f.nameLen;
      } else {
        f.part = Part::AfterName;
        // The byte that ends the name is already the operator, or the closing "}", so it is read
        // again as such.
        braceOperator(c);
      }
      return;
    case Part::AfterName:
      braceOperator(c);
      return;
    case Part::Colon:
      if (c == '-' || c == '=' || c == '?' || c == '+') {
        f.part = Part::Word;
        return;
      }
      // The byte after the colon already belongs to the offset. The blank in "${s: -1}" leads
      // here, whereas "${s:-1}" has gone to Word above.
      f.part = Part::Offset;  // ${s:offset} and ${s:offset:length}
      if (c == '}') {
        stack_.pop_back();
        return;
      }
      braceQuote(c);
      return;
    case Part::Index:
      if (c == '[') {
        ++f.depth;
      } else if (c == ']') {
        // In ${a[b[1]]} the first "]" takes the depth from 2 to 1, and the second ends the
        // subscript.
        if (--f.depth == 0) f.part = Part::AfterName;
      } else {
        braceQuote(c);
      }
      return;
    case Part::Pattern:
      if (c == '}') {
        stack_.pop_back();
        return;
      }
      // In "${x//a/b}" op holds the first slash and the second only sets patternBegun, so it is
      // the third that opens the replacement.
      if (f.op == '/' && !f.patternBegun && (c == '/' || c == '#' || c == '%')) {
        f.patternBegun = true;  // ${x//...}, ${x/#...}, ${x/%...}
        return;
      }
      f.patternBegun = true;
      if (f.op == '/' && c == '/') {
        f.part = Part::Replacement;
        return;
      }
      braceQuote(c);
      return;
    case Part::Offset:
    case Part::Op:
    case Part::Word:
    case Part::Replacement:
      if (c == '}') {
        stack_.pop_back();
        return;
      }
      braceQuote(c);
      return;
  }
}

// The byte after the name of ${...}.
void ShellScanner::braceOperator(char c) {
  Frame& f = top();
  f.op = c;
  switch (c) {
    case '}':
      stack_.pop_back();
      return;
    case '[':
      f.part = Part::Index;
      f.depth = 1;
      return;
    case ':':
      f.part = Part::Colon;
      return;
    case '-':
    case '=':
    case '?':
    case '+':
      f.part = Part::Word;
      return;
    case '#':
    case '%':
    case '/':
    case '^':
    case ',':
      f.part = Part::Pattern;
      return;
    case '@':
    case '*':
      f.part = Part::Op;  // ${x@Q}, ${!prefix*}
      return;
    default:
      lost_ = "a value cannot stand after a ${...} this scanner does not read";
      return;
  }
}

// Quotes and expansions inside a part of ${...}.
void ShellScanner::braceQuote(char c) {
  const Frame& f = top();
  if (escapeOrExpansion(c)) return;
  switch (c) {
    case '\'':
    case '"':
      if (f.quotedBrace) {
        lost_ = "a value cannot stand after quotes inside a ${...} that stands in \"...\" or a here-document";
        return;
      }
      push(frame(c == '\'' ? Kind::Single : Kind::Double));
      return;
    default:
      return;
  }
}

// Collects the delimiter with its quotes removed. Quoting any part of it makes the whole body
// literal: <<E'O'F looks for the line EOF and expands nothing.
void ShellScanner::heredocWord(char c) {
  if (wordEscape_) {
    wordEscape_ = false;
    word_.delim += c;
    return;
  }
  if (wordQuote_ != 0) {
    if (c == wordQuote_) {
      wordQuote_ = 0;
    } else {
      word_.delim += c;
    }
    return;
  }
  if (!wordBegun_ && isBlank(c)) return;
  if (c == '\\') {
    word_.quoted = true;
    wordEscape_ = true;
    wordBegun_ = true;
    return;
  }
  if (c == '\'' || c == '"') {
    word_.quoted = true;
    wordQuote_ = c;
    wordBegun_ = true;
    return;
  }
  if (endsWord(c)) {
    // Without a single byte of a delimiter nothing is queued, and no body is expected at the line
    // break.
    if (wordBegun_) pending_.push_back(word_);
    inWord_ = false;
    return;
  }
  word_.delim += c;
  wordBegun_ = true;
}

void ShellScanner::heredocLine(char c) {
  if (c != '\n') {
    line_ += c;
    return;
  }
  const Frame& f = top();
  std::string_view line = line_;
  if (f.stripTabs) {
    while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
  }
  if (line == f.delim) {
    // line_ holds script text and raw values together: with the delimiter EOF, a script's "E"
    // followed by the value "OF" is caught here, at the line break that Literal reads.
    if (lineHasValue_) throw ShellQuoteError("a value would end the here-document " + f.delim + " early");
    stack_.pop_back();
    wordStart_ = true;
    // The command line of both here-documents has already ended, so the next body starts on the
    // very next line.
    if (!pending_.empty()) startHeredocs();
  }
  line_.clear();
  lineHasValue_ = false;
}

// Opens the first waiting body only; heredocLine calls this again when that body ends. pending_
// must not be empty.
void ShellScanner::startHeredocs() {
  const PendingHeredoc next = pending_.front();
  pending_.erase(pending_.begin());
  Frame f;
  f.kind = next.quoted ? Kind::QuotedHeredoc : Kind::Heredoc;
  f.delim = next.delim;
  f.stripTabs = next.stripTabs;
  push(std::move(f));
  line_.clear();
  lineHasValue_ = false;
}

// Picks the escaping for the top frame and changes no state; Quote calls it only where arithHere
// is false.
std::string ShellScanner::quoteInner(std::string_view value) const {
  const Frame& f = stack_.back();
  switch (f.kind) {
    case Kind::Command:
      return "'" + singleQuoteEscaped(value) + "'";
    case Kind::Arith:  // arithmetic takes whole numbers, see Quote
      throw ShellQuoteError("a value inside arithmetic must be a whole number");
    case Kind::Brace:
      if (!f.quotedBrace) return "'" + singleQuoteEscaped(value) + "'";
      if (f.part == Part::Pattern || f.part == Part::Replacement) return escaped(value, kPunctuation);
      return braceWordEscaped(value);
    case Kind::Single:
      return singleQuoteEscaped(value);
    case Kind::Ansi:
      // Leaves the $'...', adds the value as a word of its own, opens $'...' again.
      return "''" + singleQuoteEscaped(value) + "'$'";
    case Kind::Backtick:
      throw ShellQuoteError("a value cannot stand inside `...`; write $(...) instead");
    case Kind::Double:
      return escaped(value, "\"$`\\");
    case Kind::Comment:
      noLineBreak(value, "a comment");
      return std::string(value);
    case Kind::Heredoc:
      noLineBreak(value, "a here-document");
      return escaped(value, "$`\\");
    case Kind::QuotedHeredoc:
      noLineBreak(value, "a here-document");
      return std::string(value);
  }
  return {};
}

// Checks whether a value can stand here at all, then writes it, then moves the state past it. A
// refused value throws before any state has changed.
std::string ShellScanner::Quote(std::string_view value) {
  if (!lost_.empty()) throw ShellQuoteError(lost_);
  if (escape_) throw ShellQuoteError("a value cannot follow a backslash");
  if (dollar_) throw ShellQuoteError("a value cannot follow a \"$\"");
  // lt_ == 2 covers a value right after "<<", where no byte has yet come to set inWord_.
  if (inWord_ || lt_ == 2) throw ShellQuoteError("a value cannot stand in a here-document delimiter");
  // A line of the value could end the here-document the value stands in.
  if (insideHeredoc()) noLineBreak(value, "a here-document");
  std::string out;
  Frame& f = top();
  if (arithHere()) {
    const auto number = wholeNumber(value);
    if (!number) throw ShellQuoteError("a value inside arithmetic or naming a variable must be a whole number");
    // -1 in parentheses: ${s:(-1)} is an offset, ${s:-1} a default.
    out = number->front() == '-' && f.kind != Kind::Command ? "(" + *number + ")" : *number;
  } else {
    out = quoteInner(value);
    // [[ ... ]] tells only by the operator after a word whether it is arithmetic.
    if (wholeNumber(value) != value) {
      // The value may sit in quotes or a $(...) within an operand, so every open [[ ... ]] on the
      // stack gets the mark, not just the top frame.
      for (Frame& outer : stack_)
        if (outer.kind == Kind::Command && outer.builtin == Builtin::Cond) outer.word.nonInt = true;
    }
  }
  switch (f.kind) {
    case Kind::Command:
      wordStart_ = false;
      lt_ = 0;
      f.lastOpen = false;
      f.word.begun = true;
      // The value does not go into text. Without this mark a script's "le" and "t" around a value
      // would read as the builtin let.
      f.word.quoted = true;
      break;
    case Kind::Heredoc:
    case Kind::QuotedHeredoc:
      line_ += value;
      lineHasValue_ = true;
      break;
    case Kind::Brace:
      if (f.part == Part::Name) {
        f.nameLen = 1;  // ${1}
        f.digits = true;
      } else if (f.part == Part::Colon) {
        // The value is the offset, so a "-" after it is part of the arithmetic and no longer opens
        // a default word.
        f.part = Part::Offset;
      }
      // In "${x/" a value is the start of the pattern, so the next "/" opens the replacement
      // instead of passing for the second slash of "${x//".
      f.patternBegun = true;
      break;
    case Kind::Arith:
      // Stands for the digits just written, so that a # after the value does not seem to follow a
      // blank or a "(".
      f.prev = '0';
      break;
    default:
      break;
  }
  return out;
}

}  // namespace utils
