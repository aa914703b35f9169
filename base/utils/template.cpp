/*
 * Fills {{.name}} and {{if .name}} templates that produce shell script. Parser first turns the
 * whole source into a tree of nodes, so a malformed template throws before anything is filled.
 * parse then walks the tree and appends to one output string, passing each literal and value it
 * reaches to a single ShellScanner in output order. Branches not taken reach neither the scanner
 * nor the output.
 */
#include "base/utils/template.hpp"

#include "base/utils/shell_quote.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace utils {

namespace {

constexpr std::string_view kName = "tmpl";
constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";
// Filled in for a name that vars lacks, and quoted like any value; a name present with an empty
// value does not get it.
constexpr std::string_view kNoValue = "<no value>";
// Deeper {{if}} nesting is refused: filling and freeing recurse per level.
constexpr std::size_t kMaxDepth = 100;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || u >= 0x80;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

[[noreturn]] void fail(int line, const std::string& what) {
  throw TemplateError("template: " + std::string(kName) + ":" + std::to_string(line) + ": " + what);
}

/// ".name" -> "name"; empty when the text is no field lookup.
std::string fieldName(std::string_view s) {
  if (s.size() < 2 || s.front() != '.') return {};
  s.remove_prefix(1);
  // A dot is no name character, so ".a.b" is no lookup and Parse reports it as an unknown action.
  for (char c : s)
    if (!isNameChar(c)) return {};
  return std::string(s);
}

struct Node {
  enum class Kind { Text, Value, If } kind = Kind::Text;
  std::string text;  // Text: the literal; Value, If: the name
  int line = 1;
  std::vector<std::unique_ptr<Node>> then, otherwise;  // If
};
using Nodes = std::vector<std::unique_ptr<Node>>;

// Good for one Parse call, since the position and line counters only move forward. src_ is a view,
// so the source must outlive the parser; the nodes hold their own copies of the text.
class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  Nodes Parse() {
    Nodes root;
    std::vector<Open> open;  // the {{if}} actions not yet ended
    // Looked up anew for each node, because if, else and end change which list is being filled.
    auto target = [&]() -> Nodes& {
      if (open.empty()) return root;
      return open.back().inElse ? open.back().node->otherwise : open.back().node->then;
    };
    bool trimNext = false;
    while (pos_ < src_.size()) {
      const auto at = src_.find(kOpen, pos_);
      std::string_view text = src_.substr(pos_, at == std::string_view::npos ? std::string_view::npos : at - pos_);
      if (trimNext) {
        while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
        // Cleared even when the text was empty, so a trim mark does not reach past the next
        // action.
        trimNext = false;
      }
      if (at == std::string_view::npos) {
        addText(target(), text);
        pos_ = src_.size();
        break;
      }
      const int line = lineAt(at);
      std::size_t inner = at + kOpen.size();
      // The dash trims only when a blank follows it: "{{- .a}}" trims, while "{{-.a}}" keeps the
      // dash and fails as an unknown action.
      if (src_.size() > inner + 1 && src_[inner] == '-' && isSpace(src_[inner + 1])) {
        while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
        inner += 2;
      }
      addText(target(), text);
      const auto [content, after, trimAfter] = action(inner, line);
      pos_ = after;
      trimNext = trimAfter;
      if (content.substr(0, 2) == "/*") continue;  // a comment

      const std::string_view word = trimSpace(content);
      if (const auto name = fieldName(word); !name.empty()) {
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::Value;
        n->text = name;
        n->line = line;
        target().push_back(std::move(n));
      } else if (word.substr(0, 2) == "if" && word.size() > 2 && isSpace(word[2])) {
        const auto condition = fieldName(trimSpace(word.substr(2)));
        if (condition.empty()) fail(line, "{{if}} needs a value like .name, not \"" + std::string(trimSpace(word.substr(2))) + "\"");
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::If;
        n->text = condition;
        n->line = line;
        // The node is on the heap, so this pointer stays valid when the list that owns it grows.
        Node* raw = n.get();
        target().push_back(std::move(n));
        // open holds only the enclosing levels here, so 100 nested ifs pass and the 101st fails.
        if (open.size() == kMaxDepth) fail(line, "{{if}} nested more than " + std::to_string(kMaxDepth) + " deep");
        open.push_back(Open{raw, false});
      } else if (word == "else") {
        // inElse also catches a second {{else}} of the same if. "else if" is a different word and
        // ends as an unknown action.
        if (open.empty() || open.back().inElse) fail(line, "unexpected {{else}}");
        open.back().inElse = true;
      } else if (word == "end") {
        if (open.empty()) fail(line, "unexpected {{end}}");
        // The node is already in the tree; this only sends later nodes back to the enclosing list.
        open.pop_back();
      } else if (word.empty()) {
        fail(line, "empty action");
      } else {
        fail(line, "unknown action {{" + std::string(word) + "}}");
      }
    }
    if (!open.empty()) {
      fail(lineAt(src_.size()),
           "unexpected EOF: {{if ." + open.back().node->text + "}} of line " + std::to_string(open.back().node->line) +
               " has no {{end}}");
    }
    return root;
  }

 private:
  struct Open {
    Node* node;
    bool inElse;
  };
  struct Action {
    std::string_view content;
    std::size_t after;
    bool trimAfter;
  };

  // The line of position at; positions are asked for in increasing order.
  int lineAt(std::size_t at) {
    // Counting resumes where the last call stopped, so the source is scanned once in total; a
    // smaller position asked for later would get too high a line.
    for (; counted_ < at && counted_ < src_.size(); ++counted_)
      if (src_[counted_] == '\n') ++line_;
    return line_;
  }

  static void addText(Nodes& nodes, std::string_view text) {
    if (text.empty()) return;
    auto n = std::make_unique<Node>();
    n->text = std::string(text);
    nodes.push_back(std::move(n));
  }

  // The action whose content starts at inner (past "{{" and a left trim).
  Action action(std::size_t inner, int line) const {
    std::size_t close = 0;
    // Comments are matched first so that "}}" inside one does not end it.
    if (src_.substr(inner, 2) == "/*") {
      const auto end = src_.find("*/", inner + 2);
      if (end == std::string_view::npos) fail(line, "unclosed comment");
      close = end + 2;
      std::size_t p = close;
      while (p < src_.size() && isSpace(src_[p])) ++p;
      const bool trim = p > close;
      if (src_.substr(p, trim ? 3 : 2) != (trim ? "-}}" : "}}")) fail(line, "comment ends before closing delimiter");
      return Action{src_.substr(inner, close - inner), p + (trim ? 3 : 2), trim};
    }
    close = src_.find(kClose, inner);
    if (close == std::string_view::npos) fail(line, "unclosed action");
    std::string_view content = src_.substr(inner, close - inner);
    // As on the left, the dash needs a blank beside it: "{{.a -}}" trims, while in "{{.a-}}" the
    // dash spoils the name.
    if (content.size() >= 2 && content.back() == '-' && isSpace(content[content.size() - 2])) {
      content.remove_suffix(1);
      return Action{content, close + kClose.size(), true};
    }
    return Action{content, close + kClose.size(), false};
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  std::size_t counted_ = 0;  // lineAt has counted the line breaks before this position
  int line_ = 1;
};

void parse(const Nodes& nodes, const std::map<std::string, std::string>& vars, ShellScanner& shell,
           std::string& out) {
  for (const auto& n : nodes) {
    switch (n->kind) {
      case Node::Kind::Text:
        // The scanner must see the literal before the value that follows it is quoted. An error
        // raised here goes up to TemplateParse, which reports it without a line.
        shell.Literal(n->text);
        out += n->text;
        break;
      case Node::Kind::Value: {
        const auto it = vars.find(n->text);
        try {
          out += shell.Quote(it == vars.end() ? kNoValue : std::string_view(it->second));
        } catch (const ShellQuoteError& e) {
          // Caught at this level because the node's line and name are known here.
          fail(n->line, "executing {{." + n->text + "}}: " + e.what());
        }
        break;
      }
      case Node::Kind::If: {
        const auto it = vars.find(n->text);
        // Only emptiness counts: a missing name or an empty value takes the else branch, while "0"
        // and "false" take the then branch.
        parse(it != vars.end() && !it->second.empty() ? n->then : n->otherwise, vars, shell, out);
        break;
      }
    }
  }
}

}  // namespace

std::string TemplateParse(const std::string& str, const std::map<std::string, std::string>& vars) {
  const Nodes nodes = Parser(str).Parse();
  ShellScanner shell;
  std::string out;
  out.reserve(str.size());
  try {
    parse(nodes, vars, shell, out);
  } catch (const ShellQuoteError& e) {
    // Raised by the script's own text (a line that ends a here-document).
    throw TemplateError("template: " + std::string(kName) + ": " + e.what());
  }
  return out;
}

}  // namespace utils
