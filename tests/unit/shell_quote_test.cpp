// Quoted values read back by real shells (sh and bash on this machine): the
// value comes out as written and is never run.
#include "base/utils/shell_quote.hpp"
#include "base/utils/template.hpp"
#include "tests/support/server_process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

/// Standard output of the script run by shell (a command line) in dir.
std::string runScript(const std::string& shell, const testsupport::TempDir& dir, const std::string& script) {
  // The script reaches the shell as a file, so the sh that popen starts parses only the command
  // line below and never the script text.
  const auto path = dir.Write("script.sh", script);
  // The cd makes relative names in the script, such as F, land in dir, where the callers look for
  // them. The shell argument stays unquoted because it may be a command line with options. Error
  // messages are dropped, so only standard output is compared.
  const std::string command = "cd '" + dir.Path() + "' && " + shell + " " + path + " 2>/dev/null";
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  // A read of 0 bytes ends the loop. Appending by count rather than as a C string keeps NUL bytes
  // in the output.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  // The exit status is not passed on, so callers judge a script by its output and by the files it
  // leaves.
  return out;
}

// Builds a script from literal text, one value and more literal text, feeding the scanner in the
// order in which the pieces stand in the script.
std::string fill(const std::string& before, const std::string& value, const std::string& after) {
  utils::ShellScanner scanner;
  scanner.Literal(before);
  // Quote chooses the quoting from the state that the literals so far have left, so `before` must
  // be scanned first. The same value needs different treatment inside double quotes and as a bare
  // word.
  std::string out = before + scanner.Quote(value);
  // The text after the value is added unchanged but still scanned, because Literal can throw here:
  // a value EOF followed by a line break would end a here-document.
  scanner.Literal(after);
  return out + after;
}

// Each text holds something a shell could act on, or is a plain or empty control. The ones that
// try to run a command use `touch F`, so an escape leaves a file behind. Two blanks in a row
// reveal word splitting, and EOF equals the delimiter used by the here-document places.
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
    "<(touch F)",
};

// One position in a script. The script is before, the quoted value, then after; its output must be
// wantBefore, the raw value, then wantAfter. For "inside a word" and the value abc the script
// prints a, abc and b, so the expected line is aabcb.
struct Place {
  const char* name;
  std::string before, after;
  std::string wantBefore, wantAfter;  // the output around the value
  // Constructs such as [[ ]], arrays, here-strings and $'...' are bash extensions that a plain sh
  // need not know.
  bool bashOnly = false;
  // This permits a refusal but does not demand one: a value that is filled after all must still
  // give the exact output.
  bool oneLine = false;  // values with a line break are refused here
  // When false, only the surrounding output is compared, as for a value inside a comment, which
  // leaves no trace when all is well.
  bool echoed = true;    // the value is part of the output
};

// Many rows put the value in a plain position behind a construct that is easy to misread. In
// $((1<<2)) the << is a shift; taken for a here-document, it would turn the next line into its
// body and the value would get the wrong quoting. Since printf repeats its format for each further
// argument, the row with nested command substitutions prints x on a line of its own before the
// value.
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
    {"after $((...))", "printf '%s\\n' $((1 + (2))) ", "", "3\n", "\n"},
    {"after ((...))", "((x = 1 + 2)); printf '%s\\n' \"$x\" ", "", "3\n", "\n", true},
    {"after [[ ... -eq ... ]]", "[[ 1 -eq 1 ]] && printf '%s\\n' ", "", "", "\n", true},
    {"a string operand of [[ ... ]]", "[[ -n ", " || 1 == 1 ]] && printf 'ok\\n'", "ok\n", "", true, false, false},
    {"after let", "let x=1; printf '%s\\n' ", "", "", "\n", true},
    {"an array's elements", "a=(x ", "); printf '%s\\n' \"${a[1]}\"", "", "\n", true},
    {"after an integer array's elements", "declare -ai a=(1 2) ; v=", "; printf '%s\\n' \"$v\"", "", "\n", true},
    {"a declared array's elements", "declare -a a=(x ", "); printf '%s\\n' \"${a[1]}\"", "", "\n", true},
    {"a here-string of read", "IFS= read -r -d '' l <<< ", "; printf '%s' \"$l\"", "", "\n", true},
    {"a file of mapfile after >&", "mapfile -t l 3>&2 <", "; printf '%s\\n' \"${#l[@]}\"", "0\n", "", true, false,
     false},
    {"a name of export", "export ", "=1; printf '%s\\n' ok", "", "ok\n", true, false, false},
    {"a local assignment", "f() { local v=", "; printf '%s\\n' \"$v\"; }; f", "", "\n", true},
    {"after declare -i", "declare -i n=1; v=", "; printf '%s\\n' \"$v\"", "", "\n", true},
    {"a default word", "v=${UNSET_X:-", "}; printf '%s\\n' \"$v\"", "", "\n"},
    {"a default word in double quotes", "printf '%s\\n' \"${UNSET_X:-", "}\"", "", "\n"},
    {"a default word after <", "printf '%s\\n' \"${UNSET_X:-<", "}\"", "<", "\n"},
    {"a default word before (", "printf '%s\\n' \"${UNSET_X:-", "(}\"", "", "(\n"},
    {"a default word in a here-document", "IFS= read -r l <<EOF\n${UNSET_X:-", "}\nEOF\nprintf '%s\\n' \"$l\"\n", "",
     "\n", false, true},
};

// Runs every value in every place under both shells, except bash-only places under sh. A result
// passes only if the output is exact and no file F appears.
TEST(ShellQuote, ValuesStayData) {
  testsupport::TempDir dir("kv-quote");
  for (const auto& place : kPlaces) {
    for (const char* shell : {"sh", "bash"}) {
      if (place.bashOnly && std::string(shell) == "sh") continue;
      for (const auto& value : kValues) {
        SCOPED_TRACE(std::string(place.name) + " / " + shell + " / value [" + value + "]");
        std::string script;
        try {
          // Both the quoting and the scan of the closing text may refuse, so the whole of fill
          // stands inside the try.
          script = fill(place.before, value, place.after);
        } catch (const utils::ShellQuoteError& e) {
          // Refused only where a line break cannot stand, or a line would end the here-document.
          EXPECT_TRUE(place.oneLine) << e.what();
          EXPECT_TRUE(value.find('\n') != std::string::npos || value == "EOF") << e.what();
          continue;
        }
        // For "double quotes with text" and the value "a b  c" the output must be <a b  c> and a
        // line break, with both inner blanks kept.
        EXPECT_EQ(runScript(shell, dir, script), place.wantBefore + (place.echoed ? value : "") + place.wantAfter)
            << script;
        EXPECT_FALSE(fs::exists(fs::path(dir.Path()) / "F")) << script;
        // A failed EXPECT does not stop the loop, so an F left behind would make the checks of all
        // later values fail too.
        fs::remove(fs::path(dir.Path()) / "F");
      }
    }
  }
}

/// Places where no quoting helps are refused rather than filled.
TEST(ShellQuote, RefusedPlaces) {
  // Each row scans `before` and then asks for a value to be quoted; no shell is run. Where the
  // value is a harmless a, the place itself is refused. Rows with a line break or a word in
  // arithmetic are refused for the value, as the same places take other values. Some places are
  // ambiguous: bash reads ((n = 1 << 2)) as arithmetic, while a shell without (( )) sees nested
  // subshells and a here-document.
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
      {"line break in a command substitution in a here-document", "cat <<EOF\n$(echo ", "a\nEOF"},
      {"after $[...] in double quotes", "echo \"$[1+", "1"},
      {"a single quote inside arithmetic", "echo $(( '1' + ", "1"},
      {"after $((...) ...)", "echo $((echo a) )\necho ", "a"},
      {"a comment inside ((...))", "(( x = 1 # c\n", "1"},
      {"after a shift inside ((...))", "(( x = 1 << 2 ))\necho ", "a"},
      {"an expansion over lines of a here-document", "cat <<EOF\n${x:-\n", "a"},
      {"quotes inside a ${...} in double quotes", "echo \"${x:-\"a\" ", "b"},
      {"a ${...} this scanner does not read", "echo ${x~", "a"},
      {"a word in arithmetic", "echo $((1+", "x"},
      {"a word in an array subscript", "a[", "x"},
      {"a word as a name of read", "read ", "x[1]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row needs a new scanner, because the state left by one row's text would decide how the
    // next is read.
    utils::ShellScanner scanner;
    // This call stands outside EXPECT_THROW, so the literal text must pass and the refusal has to
    // come from Quote.
    scanner.Literal(r.before);
    EXPECT_THROW(scanner.Quote(r.value), utils::ShellQuoteError);
  }
  // A line that ends a here-document made by a value.
  utils::ShellScanner scanner;
  scanner.Literal("cat <<EOF\n");
  // The value is accepted here because its line is still open: more text after it would make the
  // line differ from the delimiter.
  scanner.Quote("EOF");
  // The leading line break completes a line that is exactly EOF. The here-document would end there
  // and id would run as a command, so the refusal comes from Literal.
  EXPECT_THROW(scanner.Literal("\nid\nEOF\n"), utils::ShellQuoteError);
}

/// A bash that records every command it runs from outside: its PATH holds
/// only a directory of canaries (id, touch, cat, ...) that write their name
/// to a log, and a command it does not find is logged too. A payload that
/// runs shows there, or as the file F it creates by a redirection.
class CanaryBash {
 public:
  CanaryBash() : dir_("kv-canary") {
    const fs::path bin = fs::path(dir_.Path()) / "canary";
    fs::create_directory(bin);
    // The list includes sh, bash and env, so a payload that starts another shell or program
    // through PATH is recorded as well.
    for (const char* name : {"id", "touch", "cat", "sh", "bash", "rm", "ls", "env", "whoami", "uname"}) {
      // A canary uses an absolute interpreter path and the builtin printf, so it works although
      // PATH holds nothing but canaries. It logs its own path and its arguments.
      const auto path = dir_.Write("canary/" + std::string(name), "#!/bin/bash\nprintf '%s\\n' \"$0 $*\" >>" +
                                                                       log() + "\n");
      // Execute permission is needed for bash to start a canary.
      fs::permissions(path, fs::perms::owner_all);
    }
    // Bash calls a function of this name when a command lookup fails. Returning 127 keeps the
    // usual status for a command that was not found.
    dir_.Write("env.sh", "command_not_found_handle() { printf '%s\\n' \"$*\" >>" + log() + "; return 127; }\n");
  }
  /// Standard output of script run by bash (with its options).
  std::string Run(const std::string& script, const std::string& options = "") {
    // env -i drops the test's own environment, so only these three variables are passed on. A bash
    // that runs a script first reads the file named by BASH_ENV, which is how the handler in
    // env.sh gets defined. env and bash are called by absolute path, and HOME points into the test
    // directory. runScript adds the script's path after the options.
    return runScript("/usr/bin/env -i PATH=" + dir_.Path() + "/canary BASH_ENV=" + dir_.Path() + "/env.sh HOME=" +
                         dir_.Path() + " /bin/bash " + options,
                     dir_, script);
  }
  /// Whether anything ran since the last call; clears the traces.
  bool Ran() {
    // The result is taken before the traces are removed. F is looked for as well, because a bare
    // redirection creates a file without starting any command that a canary could log.
    const bool ran = fs::exists(log()) || fs::exists(fs::path(dir_.Path()) / "F");
    // Removing a file that does not exist is no error, so neither removal needs a check first.
    fs::remove(log());
    fs::remove(fs::path(dir_.Path()) / "F");
    return ran;
  }

 private:
  std::string log() const { return dir_.Path() + "/ran.log"; }
  testsupport::TempDir dir_;
};

/// Values that must never reach arithmetic: command substitutions, array
/// subscripts that run one, text that ends the expression, numbers bash reads
/// otherwise (hexadecimal, octal by a base, beyond 64 bits) and names whose
/// value bash would evaluate in turn.
const std::vector<std::string> kArithPayloads = {
    "$(id > F)",
    "x[$(id > F)]",
    "a[$(touch F)]+1",
    "1+$(touch F)",
    "`touch F`",
    "1; touch F",
    "41 ]] || touch F || [[ 1",
    "1)); touch F; ((1",
    "1)) ; touch F ; echo $((1",
    "\"$(touch F)\"",
    "'$(touch F)'",
    "${PATH:$(touch F)}",
    "41 ",
    " 41",
    "0x29",
    "8#51",
    "41.0",
    "9223372036854775808",
    "-9223372036854775809",
    "-",
    "",
    "PATH",
    "i++",
    "4\n1",
};

/// Arithmetic contexts of bash: a whole number goes in and gives the
/// expected output; every payload is refused with the template error, and
/// should one get through, it is run to show whether it executes.
TEST(ShellQuote, ArithmeticTakesWholeNumbersOnly) {
  struct Row {
    const char* name;
    // The value replaces {{.n}}. Rows with "declare -i" or "typeset -i" and a later assignment
    // show that the integer attribute sticks to the name: with x at 1, x+=41 must give 42 and not
    // 141.
    std::string tmpl;
    // The form matters as well as the number. +041 must count as 41: read as octal it would be 33,
    // and the first expression would print 34 instead of 42. A minus sign needs care too, since
    // x-{{.n}} filled plainly with -5 would contain the operator --.
    std::string value;  // a whole number, in the form an operator may send it
    // For the offset rows, s is the alphabet twice, so offset 41 is 26 + 15, the letter p, and
    // three letters give pqr. With -2 the output must be ef; a plain ${s:-2} would be a default
    // word and print all of s.
    std::string want;   // the output for it
  } rows[] = {
      {"$((...))", "echo $((1+{{.n}}))", "41", "42\n"},
      {"$((...)) with leading zeros (not octal)", "echo $((1+{{.n}}))", "+041", "42\n"},
      {"$((...)) in double quotes", "echo \"$((1+{{.n}}))\"", "41", "42\n"},
      {"$((...)) in a here-document", "read -r l <<EOF\n$((1+{{.n}}))\nEOF\necho \"$l\"", "41", "42\n"},
      {"$((...)) negative after a minus", "x=5; echo $((x-{{.n}}))", "-5", "10\n"},
      {"$((...)) with double quotes inside", "echo $(( \"{{.n}}\" + 1 ))", "41", "42\n"},
      {"$((...)) around a command substitution", "echo $(( $(echo {{.n}}) + 1 ))", "41", "42\n"},
      {"nested $((...))", "echo $(( $((1+{{.n}})) * 2 ))", "41", "84\n"},
      {"((...))", "(( x = 1 + {{.n}} )); echo $x", "41", "42\n"},
      {"for ((...))", "for (( i = 0; i < {{.n}}; i++ )); do :; done; echo $i", "41", "41\n"},
      {"[[ value -eq ]]", "[[ {{.n}} -eq 41 ]] && echo yes", "41", "yes\n"},
      {"[[ -eq value ]]", "[[ 41 -eq {{.n}} ]] && echo yes", "41", "yes\n"},
      {"[[ \"value\" -ge ]]", "[[ \"{{.n}}\" -ge 41 ]] && echo yes", "41", "yes\n"},
      {"[[ -lt ]] over lines", "if [[ 1 == 1 &&\n  {{.n}} -lt 0 ]]; then echo neg; fi", "-5", "neg\n"},
      {"[[ -v a[value] ]]", "a[41]=x; [[ -v a[{{.n}}] ]] && echo set", "41", "set\n"},
      {"[ -v ]", "a[41]=x; [ -v 'a[{{.n}}]' ] && echo set", "41", "set\n"},
      {"let", "let x={{.n}}+1; echo $x", "41", "42\n"},
      {"let with a quoted argument", "let \"x = {{.n}} + 1\"; echo $x", "41", "42\n"},
      {"let negative", "let x={{.n}}; echo $x", "-5", "-5\n"},
      {"declare -i", "declare -i x={{.n}}; echo $((x+1))", "41", "42\n"},
      {"typeset -i, then assigned", "typeset -i x; x={{.n}}; echo $((x+1))", "41", "42\n"},
      {"typeset -i, then +=", "typeset -i x=1; x+={{.n}}; echo $x", "41", "42\n"},
      {"an integer array's elements", "declare -i a; a=(1 {{.n}}); echo $((a[1]+1))", "41", "42\n"},
      {"declare -ai elements", "declare -ai a=({{.n}}\n 2); echo $((a[0]+a[1]))", "41", "43\n"},
      {"local -i", "f() { local -i x={{.n}}; echo $((x+1)); }; f", "41", "42\n"},
      {"declare -n", "v41=z; declare -n r=v{{.n}}; echo $r", "41", "z\n"},
      {"export of a name declared -i", "declare -i x; export x={{.n}}; echo $((x+1))", "41", "42\n"},
      {"declare a name", "declare v{{.n}}=z; echo $v41", "41", "z\n"},
      {"array subscript assignment", "a[{{.n}}]=x; echo \"${!a[@]}\"", "41", "41\n"},
      {"array subscript in a compound assignment", "a=([{{.n}}]=x); echo \"${!a[@]}\"", "41", "41\n"},
      {"${a[...]}", "a[41]=y; echo ${a[{{.n}}]}", "41", "y\n"},
      {"${a[...]} in double quotes", "a[41]=y; echo \"${a[{{.n}}]}\"", "41", "y\n"},
      {"${a[...]} negative", "a=(p q r); echo ${a[{{.n}}]}", "-1", "r\n"},
      {"${s:offset}", "s=abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz; echo ${s:{{.n}}:3}", "41", "pqr\n"},
      {"${s:offset} in double quotes",
       "s=abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz; echo \"${s:{{.n}}:3}\"", "41", "pqr\n"},
      {"${s:offset:length}", "s=abcdef; echo ${s:1:{{.n}}}", "2", "bc\n"},
      {"${s:offset} negative (not a default)", "s=abcdef; echo \"${s:{{.n}}}\"", "-2", "ef\n"},
      {"${#...}", "set -- abc; echo ${#{{.n}}}", "1", "3\n"},
      {"${!...}", "set -- x; x=y; echo ${!{{.n}}}", "1", "y\n"},
      {"read into a name", "read -r a[{{.n}}] <<< v; echo ${a[41]}", "41", "v\n"},
      {"mapfile callback", "mapfile -t -C echo -c {{.n}} a <<< v; echo ${#a[@]}", "1", "0 v\n1\n"},
      {"printf -v", "printf -v 'a[{{.n}}]' %s v; echo ${a[41]}", "41", "v\n"},
      {"unset", "a=(p q r); unset 'a[{{.n}}]'; echo ${a[@]}", "1", "p r\n"},
  };
  // One instance serves all rows, since each call of Ran clears the traces and the next call sees
  // only what happened after it.
  CanaryBash bash;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string script;
    // ASSERT ends the test here, because without a filled script there is nothing to run for this
    // row.
    ASSERT_NO_THROW(script = utils::TemplateParse(r.tmpl, {{"n", r.value}}));
    EXPECT_EQ(bash.Run(script), r.want) << script;
    // The templates use only shell builtins, as any external command in them would itself trip a
    // canary. The check must follow Run, which leaves the traces.
    EXPECT_FALSE(bash.Ran()) << script;
    // Payloads such as 0x29 and 8#51 are also 41 to bash (2 * 16 + 9 and 5 * 8 + 1), yet they must
    // be refused: only plain decimal forms may pass.
    for (const auto& payload : kArithPayloads) {
      SCOPED_TRACE("payload [" + payload + "]");
      try {
        script = utils::TemplateParse(r.tmpl, {{"n", payload}});
      } catch (const utils::TemplateError& e) {
        // rfind with position 0 matches only at the start, so the message must begin with this
        // prefix.
        EXPECT_EQ(std::string(e.what()).rfind("template: tmpl:", 0), 0u) << e.what();
        continue;
      }
      // Records the failure without leaving the loop, so the script that should not exist is still
      // run and a second failure shows whether the payload executed.
      ADD_FAILURE() << "filled as " << script;
      bash.Run(script);
      EXPECT_FALSE(bash.Ran()) << "ran: " << script;
    }
  }
}

/// Values in the word and pattern parts of ${...} are data: a "}" does not
/// end the expansion, a glob byte matches itself, "&" stays itself in a
/// replacement, and nothing runs.
TEST(ShellQuote, ParameterExpansionWordsStayData) {
  // Each value has a meaning somewhere in ${...}: a closing brace, a glob, a quote, a separator in
  // a replacement, or a command or process substitution.
  const std::vector<std::string> values = {
      "}X", "}", "a b", "*", "?", "[a]", "$(touch F)", "x}$(touch F)", "`touch F`", "'", "\"", "\\", "\\}", "a/b",
      "&", "#", "%", "${PATH}", "-", "<(touch F)", ">(touch F)", "<(", "(", ">", "a\\<(b", "it's", "''",
  };
  // A template may hold {{.p}} more than once, and each occurrence is quoted for its own position.
  // In x={{.p}}rest followed by ${x#{{.p}}} the first is a plain word and the second a pattern.
  // With the value * the result must be rest; as a live glob, # would remove nothing and ## would
  // remove everything.
  struct Place {
    const char* name;
    std::string tmpl;
    bool echoed = true;  // prints the value; else prints "rest"
  } places[] = {
      {"a default in double quotes", "printf '%s\\n' \"${UNSET_X:-{{.p}}}\""},
      {"a default", "v=${UNSET_X:-{{.p}}}; printf '%s\\n' \"$v\""},
      {"an alternative in double quotes", "X=1; printf '%s\\n' \"${X:+{{.p}}}\""},
      {"a default with text around", "printf '%s\\n' \"${UNSET_X-<{{.p}}>}\""},
      {"a nested default", "printf '%s\\n' \"${UNSET_X:-${UNSET_Y:-{{.p}}}}\""},
      {"a default in a here-document", "IFS= read -r l <<EOF\n${UNSET_X:-{{.p}}}\nEOF\nprintf '%s\\n' \"$l\""},
      {"an assigned default", "printf '%s\\n' \"${UNSET_X:={{.p}}}\""},
      {"a prefix pattern in double quotes", "x={{.p}}rest; printf '%s\\n' \"${x#{{.p}}}\"", false},
      {"a longest prefix pattern", "x={{.p}}rest; printf '%s\\n' \"${x##{{.p}}}\"", false},
      {"a suffix pattern", "x=rest{{.p}}; v=${x%{{.p}}}; printf '%s\\n' \"$v\"", false},
      {"a suffix pattern in double quotes", "x=rest{{.p}}; printf '%s\\n' \"${x%%{{.p}}}\"", false},
      {"a replacement pattern", "x=re{{.p}}st; printf '%s\\n' \"${x/{{.p}}/}\"", false},
      {"a global replacement pattern", "x=re{{.p}}st{{.p}}; printf '%s\\n' \"${x//{{.p}}}\"", false},
      {"a replacement", "x=@; printf '%s\\n' \"${x/@/{{.p}}}\""},
      {"a replacement in a here-document", "x=@; IFS= read -r l <<EOF\n${x/@/{{.p}}}\nEOF\nprintf '%s\\n' \"$l\""},
      {"a replacement unquoted", "x=@; v=${x/@/{{.p}}}; printf '%s\\n' \"$v\""},
  };
  CanaryBash bash;
  for (const auto& p : places) {
    for (const auto& v : values) {
      SCOPED_TRACE(std::string(p.name) + " [" + v + "]");
      std::string script;
      try {
        script = utils::TemplateParse(p.tmpl, {{"p", v}});
      } catch (const utils::TemplateError& e) {
        // Unlike in the arithmetic test, every value must be accepted here, so a refusal is a
        // failure and the loop goes on with the next value.
        ADD_FAILURE() << e.what();
        continue;
      }
      // The one template containing "-<" wraps the value in angle brackets, so "a b" is expected
      // as <a b>. The pattern places remove the value from the text and always leave rest.
      const std::string want = p.echoed ? (std::string(p.tmpl).find("-<") != std::string::npos ? "<" + v + ">" : v)
                                        : "rest";
      EXPECT_EQ(bash.Run(script), want + "\n") << script;
      EXPECT_FALSE(bash.Ran()) << script;
    }
  }
}

}  // namespace
