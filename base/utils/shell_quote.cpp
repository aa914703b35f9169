#include "base/utils/shell_quote.hpp"

namespace utils {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Ends a word in command text.
bool endsWord(char c) {
  return isBlank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')';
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

std::string singleQuoteEscaped(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    if (c == '\'') {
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

ShellScanner::ShellScanner() { stack_.push_back(frame(Kind::Command)); }

ShellScanner::Frame ShellScanner::frame(Kind kind, bool subst) {
  Frame f;
  f.kind = kind;
  f.subst = subst;
  f.fresh = subst;
  return f;
}

void ShellScanner::Literal(std::string_view text) {
  for (char c : text) step(c);
}

void ShellScanner::step(char c) {
  Frame& f = top();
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
      if (escape_) {
        escape_ = false;
        return;
      }
      if (dollar_) {
        dollar_ = false;
        if (c == '(') {
          stack_.push_back(frame(Kind::Command, true));
          wordStart_ = true;
          return;
        }
      }
      if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        stack_.pop_back();
      } else if (c == '`') {
        stack_.push_back(frame(Kind::Backtick));
      } else if (c == '$') {
        dollar_ = true;
      }
      return;
    case Kind::Heredoc:
      if (escape_) {
        escape_ = false;
        line_ += c;
        return;
      }
      if (dollar_) {
        dollar_ = false;
        if (c == '(') {
          line_ += c;
          stack_.push_back(frame(Kind::Command, true));
          wordStart_ = true;
          return;
        }
      }
      if (c == '\\') {
        escape_ = true;
        line_ += c;
      } else if (c == '`') {
        line_ += c;
        stack_.push_back(frame(Kind::Backtick));
      } else {
        if (c == '$') dollar_ = true;
        heredocLine(c);
      }
      return;
    case Kind::QuotedHeredoc:
      heredocLine(c);
      return;
    case Kind::Command:
      command(c);
      return;
  }
}

void ShellScanner::command(char c) {
  if (inWord_) {
    heredocWord(c);
    if (inWord_) return;
  }
  if (escape_) {
    escape_ = false;
    wordStart_ = false;
    return;
  }
  if (dollar_) {
    dollar_ = false;
    if (c == '(') {
      stack_.push_back(frame(Kind::Command, true));
      wordStart_ = true;
      return;
    }
    if (c == '\'') {
      stack_.push_back(frame(Kind::Ansi));
      return;
    }
    if (c == '[') lost_ = "a value cannot stand after $[...] in the script";
  }
  if (top().fresh) {
    top().fresh = false;
    top().arith = c == '(';
  }
  if (lt_ == 2 && c != '<' && top().arith) {
    lt_ = 0;  // a shift
  } else if (lt_ == 2 && c != '<' && top().depth > 0) {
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
  Frame& f = top();
  if (endsWord(c) || c == '\'' || c == '"' || c == '`' || c == '$' || c == '\\') {
    if (cmdWord_ == "case" && f.subst) lost_ = "a value cannot stand after a case inside $(...) in the script";
    cmdWord_.clear();
  } else {
    cmdWord_ += c;
  }
  switch (c) {
    case '\\':
      escape_ = true;
      return;
    case '\'':
      stack_.push_back(frame(Kind::Single));
      wordStart_ = false;
      return;
    case '"':
      stack_.push_back(frame(Kind::Double));
      wordStart_ = false;
      return;
    case '`':
      stack_.push_back(frame(Kind::Backtick));
      wordStart_ = false;
      return;
    case '$':
      dollar_ = true;
      wordStart_ = false;
      return;
    case '(':
      ++f.depth;
      wordStart_ = true;
      return;
    case ')':
      if (f.depth > 0) {
        --f.depth;
      } else if (f.subst) {
        stack_.pop_back();
        wordStart_ = false;
        return;
      }
      wordStart_ = true;
      return;
    case '#':
      if (wordStart_) stack_.push_back(frame(Kind::Comment));
      return;
    case '<':
      lt_ = lt_ == 2 ? 0 : lt_ + 1;  // a third "<" makes a here-string
      wordStart_ = true;
      return;
    case '\n':
      wordStart_ = true;
      if (!pending_.empty()) startHeredocs();
      return;
    default:
      wordStart_ = endsWord(c);
      return;
  }
}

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
    if (lineHasValue_) throw ShellQuoteError("a value would end the here-document " + f.delim + " early");
    stack_.pop_back();
    wordStart_ = true;
    if (!pending_.empty()) startHeredocs();
  }
  line_.clear();
  lineHasValue_ = false;
}

void ShellScanner::startHeredocs() {
  const PendingHeredoc next = pending_.front();
  pending_.erase(pending_.begin());
  Frame f;
  f.kind = next.quoted ? Kind::QuotedHeredoc : Kind::Heredoc;
  f.delim = next.delim;
  f.stripTabs = next.stripTabs;
  stack_.push_back(std::move(f));
  line_.clear();
  lineHasValue_ = false;
}

std::string ShellScanner::quoteInner(std::string_view value) const {
  switch (stack_.back().kind) {
    case Kind::Command:
      return "'" + singleQuoteEscaped(value) + "'";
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

std::string ShellScanner::Quote(std::string_view value) {
  if (!lost_.empty()) throw ShellQuoteError(lost_);
  if (escape_) throw ShellQuoteError("a value cannot follow a backslash");
  if (dollar_) throw ShellQuoteError("a value cannot follow a \"$\"");
  if (inWord_ || lt_ == 2) throw ShellQuoteError("a value cannot stand in a here-document delimiter");
  std::string out = quoteInner(value);
  const Kind kind = stack_.back().kind;
  if (kind == Kind::Command) {
    wordStart_ = false;
    lt_ = 0;
  } else if (kind == Kind::Heredoc || kind == Kind::QuotedHeredoc) {
    line_ += value;
    lineHasValue_ = true;
  }
  return out;
}

}  // namespace utils
