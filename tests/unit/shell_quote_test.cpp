// Quoted values read back by real shells (sh and bash on this machine): the
// value comes out as written and is never run.
#include "base/utils/shell_quote.hpp"
#include "tests/support/server_process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

/// Standard output of the script run by shell in dir.
std::string runScript(const std::string& shell, const testsupport::TempDir& dir, const std::string& script) {
  const auto path = dir.Write("script.sh", script);
  const std::string command = "cd '" + dir.Path() + "' && " + shell + " " + path + " 2>/dev/null";
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string fill(const std::string& before, const std::string& value, const std::string& after) {
  utils::ShellScanner scanner;
  scanner.Literal(before);
  std::string out = before + scanner.Quote(value);
  scanner.Literal(after);
  return out + after;
}

const std::vector<std::string> kValues = {
    "abc",
    "",
    "a b  c",
    "x; touch F",
    "$(touch F)",
    "`touch F`",
    "'; touch F; '",
    "\"; touch F; \"",
    "\ntouch F",
    "x\ntouch F\n",
    "\\",
    "a\\b\\",
    "\\'; touch F; \\'",
    "$HOME ${HOME} $((1+1))",
    "*",
    "~",
    "it's",
    "!!",
    "-n",
    "EOF",
    "中文 值",
};

struct Place {
  const char* name;
  std::string before, after;
  std::string wantBefore, wantAfter;  // the output around the value
  bool bashOnly = false;
  bool oneLine = false;  // values with a line break are refused here
  bool echoed = true;    // the value is part of the output
};

const std::vector<Place> kPlaces = {
    {"a word of its own", "printf '%s\\n' ", "", "", "\n"},
    {"inside a word", "printf '%s\\n' a", "b", "a", "b\n"},
    {"double quotes", "printf '%s\\n' \"", "\"", "", "\n"},
    {"double quotes with text", "printf '%s\\n' \"<", ">\"", "<", ">\n"},
    {"single quotes", "printf '%s\\n' '", "'", "", "\n"},
    {"single quotes with text", "printf '%s\\n' '<", ">'", "<", ">\n"},
    {"an assignment", "v=", "; printf '%s\\n' \"$v\"", "", "\n"},
    // A command substitution drops trailing line breaks: a dot keeps them.
    {"command substitution", "printf '%s\\n' \"$(printf '%s.' ", ")\"", "", ".\n"},
    {"command substitution in quotes", "printf '%s\\n' \"$(printf '%s.' \"", "\")\"", "", ".\n"},
    {"nested command substitutions", "printf '%s\\n' $(echo \"$(printf '%s' x)\") \"$(printf '%s.' '", "')\"", "x\n", ".\n"},
    {"after backticks", "printf '%s\\n' \"`echo \\\"it's\\\"`\" ", "", "it's\n", "\n"},
    {"after a comment with a quote", "# don't \"stop\" here\nprintf '%s\\n' ", "", "", "\n"},
    {"after a parenthesis", "(printf '%s\\n' ", ")", "", "\n"},
    {"after an arithmetic shift", "printf '%s\\n' $((1<<2))\nprintf '%s\\n' ", "", "4\n", "\n"},
    {"after a case", "case x in x) printf '%s\\n' ", ";; esac", "", "\n"},
    {"a word starting with #", "printf '%s\\n' a#", "", "a#", "\n"},
    {"bash ANSI-C quotes", "printf '%s\\n' $'", "'", "", "\n", true},
    {"a here-document", "cat <<EOF\n<", ">\nEOF\nprintf 'after\\n'\n", "<", ">\nafter\n", false, true},
    {"an indented here-document", "cat <<-EOF\n\t<", ">\n\tEOF\nprintf 'after\\n'\n", "<", ">\nafter\n", false, true},
    {"a quoted here-document", "cat <<'EOF'\n<", ">\nEOF\nprintf 'after\\n'\n", "<", ">\nafter\n", false, true},
    {"a here-document after a here-string", "cat <<<x; cat <<EOF\n", "\nEOF\n", "x\n", "\n", true, true},
    {"a comment", "printf 'ok\\n' # ", "\nprintf 'after\\n'\n", "ok\n", "after\n", false, true, false},
};

TEST(ShellQuote, ValuesStayData) {
  testsupport::TempDir dir("kv-quote");
  for (const auto& place : kPlaces) {
    for (const char* shell : {"sh", "bash"}) {
      if (place.bashOnly && std::string(shell) == "sh") continue;
      for (const auto& value : kValues) {
        SCOPED_TRACE(std::string(place.name) + " / " + shell + " / value [" + value + "]");
        std::string script;
        try {
          script = fill(place.before, value, place.after);
        } catch (const utils::ShellQuoteError& e) {
          // Refused only where a line break cannot stand, or a line would end the here-document.
          EXPECT_TRUE(place.oneLine) << e.what();
          EXPECT_TRUE(value.find('\n') != std::string::npos || value == "EOF") << e.what();
          continue;
        }
        EXPECT_EQ(runScript(shell, dir, script), place.wantBefore + (place.echoed ? value : "") + place.wantAfter)
            << script;
        EXPECT_FALSE(fs::exists(fs::path(dir.Path()) / "F")) << script;
        fs::remove(fs::path(dir.Path()) / "F");
      }
    }
  }
}

/// Places where no quoting helps are refused rather than filled.
TEST(ShellQuote, RefusedPlaces) {
  struct Row {
    const char* name;
    std::string before;
    std::string value;
  } rows[] = {
      {"after a backslash", "echo \\", "a"},
      {"after a backslash in double quotes", "echo \"\\", "a"},
      {"after a backslash in ANSI-C quotes", "echo $'\\", "a"},
      {"after a dollar sign", "echo $", "HOME"},
      {"after a dollar sign in double quotes", "echo \"$", "(id)"},
      {"after a dollar sign in a here-document", "cat <<EOF\n$", "(id)"},
      {"inside backticks", "echo `echo ", "a"},
      {"inside quotes in backticks", "echo \"`echo '", "a"},
      {"here-document delimiter", "cat <<", "EOF"},
      {"indented here-document delimiter", "cat <<- ", "EOF"},
      {"line break in a comment", "# ", "a\nid"},
      {"after a shift in parentheses", "((n = 1 << 2))\necho ", "a"},
      {"after a here-document in a subshell", "(cat <<EOF\nx\nEOF\n)\necho ", "a"},
      {"after $[...]", "echo $[1+1]\necho ", "a"},
      {"after a case in a command substitution", "echo \"$(case x in x) echo ", "a"},
      {"after the word case in a command substitution", "echo \"$(echo case)\" ", "a"},
      {"line break in a here-document", "cat <<EOF\n", "a\nid"},
      {"line break in a quoted here-document", "cat <<'EOF'\n", "\nid"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    utils::ShellScanner scanner;
    scanner.Literal(r.before);
    EXPECT_THROW(scanner.Quote(r.value), utils::ShellQuoteError);
  }
  // A line that ends a here-document made by a value.
  utils::ShellScanner scanner;
  scanner.Literal("cat <<EOF\n");
  scanner.Quote("EOF");
  EXPECT_THROW(scanner.Literal("\nid\nEOF\n"), utils::ShellQuoteError);
}

}  // namespace
